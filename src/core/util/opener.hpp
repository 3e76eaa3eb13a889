// Opening a local file or an address the way the desktop would.
#pragma once

#include <string>

namespace nordvella {

// Opens `target` with the platform's opener, else with the web browser. A target containing "://" is an
// address and goes unchanged; anything else is a local path, made absolute against the working directory
// with links resolved. Never fails: every failure ends in a log line.
void open_path(const std::string& target);

// The "file:" URI of an absolute path (UTF-8 bytes percent-encoded, "/" kept).
std::string file_uri(const std::string& absolute_path);

}  // namespace nordvella
