// Helpers shared by the process runners of every operating system.
#pragma once

#include <string>
#include <string_view>

namespace nordvella {

// Child output as UTF-8 text: every byte that is not part of a well-formed sequence becomes U+FFFD.
// (The platform layer sits below the core, so it keeps its own copy of this small decoder.)
std::string decode_output_utf8(std::string_view bytes);

}  // namespace nordvella
