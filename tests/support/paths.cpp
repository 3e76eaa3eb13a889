// Where the tests find the checkout and the built programs. This is the only file that knows those folders, so every
// other test file compiles to the same thing wherever the checkout is, and a compiler cache shared between clones
// (CI's) serves them all.
#include "support/fixtures.hpp"

namespace nordvella::test {

std::string source_dir() { return NORDVELLA_SOURCE_DIR; }
std::string support_dir() { return NORDVELLA_TEST_SUPPORT_DIR; }
std::string nordvella_binary() { return NORDVELLA_BINARY; }
std::string nordvella_packaged_binary() { return NORDVELLA_PACKAGED_BINARY; }

}  // namespace nordvella::test
