// The core and the OS layers must build without the GUI toolkit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;

TEST(Layering, CoreAndPlatformNeverIncludeQt) {
    const std::regex qt_include(R"(^\s*#\s*include\s*[<"]Q)");
    for (const char* area : {"src/core", "src/platform"}) {
        const fs::path root = fs::path(NORDVELLA_SOURCE_DIR) / area;
        ASSERT_TRUE(fs::exists(root));
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            int n = 0;
            for (std::string line; std::getline(in, line);) {
                ++n;
                EXPECT_FALSE(std::regex_search(line, qt_include)) << entry.path() << ":" << n << ": " << line;
            }
        }
    }
}

}  // namespace
