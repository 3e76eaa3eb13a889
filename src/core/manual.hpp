// The built-in manual page (placeholder until the page lands).
#pragma once

#include <string>

namespace nordvella {

std::string write_manual(const std::string& out_dir = "data");
std::string open_manual(const std::string& out_dir = "data");

}  // namespace nordvella
