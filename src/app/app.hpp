// Start-up, the run, and shutdown.
#pragma once

#include <string>
#include <vector>

namespace nordvella {

// The program's entry point; returns the process exit status.
int main(int argc, char** argv);
int run_main(const std::vector<std::string>& args);

}  // namespace nordvella
