// Opens files and addresses with the desktop (placeholder until the opener lands).
#pragma once

#include <string>

namespace nordvella {

void open_path(const std::string& target);

}  // namespace nordvella
