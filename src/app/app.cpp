#include "app/app.hpp"

namespace nordvella {

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return run_main(args);
}

int run_main(const std::vector<std::string>&) { return 0; }

}  // namespace nordvella
