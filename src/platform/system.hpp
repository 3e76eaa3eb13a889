// Facts about the running process and the user, from the operating system.
#pragma once

#include <string>

namespace nordvella {

// Absolute path of the running executable, links resolved; empty when unknown.
std::string executable_path();
// The user's home folder.
std::string home_dir();

}  // namespace nordvella

namespace nordvella {

// Names the calling thread for debuggers and process lists (shortened where the OS limits the length).
void set_current_thread_name(const std::string& name);

}  // namespace nordvella
