// The layers of the tree: only the user interface includes the GUI toolkit, and the libraries link downwards only
// (core -> platform; session -> core; ui -> session, core; app -> ui, session, core).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// Every source and header below `area`, line by line.
template <class Fn>
void for_each_line(const fs::path& root, Fn fn) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path());
        int n = 0;
        for (std::string line; std::getline(in, line);) fn(entry.path(), ++n, line);
    }
}

TEST(Layering, NoQtOutsideTheUserInterface) {
    const std::regex qt_include(R"(^\s*#\s*include\s*([<"]Q|<q[a-z0-9]*\.h>))");
    for (const char* area : {"src/core", "src/platform", "src/session", "src/app"}) {
        const fs::path root = fs::path(nordvella::test::source_dir()) / area;
        ASSERT_TRUE(fs::exists(root)) << root;
        for_each_line(root, [&](const fs::path& file, int n, const std::string& line) {
            EXPECT_FALSE(std::regex_search(line, qt_include)) << file << ":" << n << ": " << line;
        });
    }
}

// Every thread of the program's own work is a lane (core/util/lanes.*), joined at the shutdown: nothing else starts
// one, nothing is detached. The operating-system layer keeps the few threads an OS interface needs, joined by their
// owners.
TEST(Layering, BackgroundWorkRunsOnLanesOnly) {
    const std::regex start_thread(R"(std::j?thread\b(?!::)|std::async\b|pthread_create|QThread::create|QtConcurrent)");
    const std::regex detach(R"(\.detach\s*\(\s*\))");
    const fs::path src = fs::path(nordvella::test::source_dir()) / "src";
    for_each_line(src, [&](const fs::path& file, int n, const std::string& line) {
        const std::string rel = fs::relative(file, src).generic_string();
        EXPECT_FALSE(std::regex_search(line, detach)) << rel << ":" << n << ": " << line;
        if (rel.rfind("platform/", 0) == 0 || rel.rfind("core/util/lanes.", 0) == 0) return;
        EXPECT_FALSE(std::regex_search(line, start_thread)) << rel << ":" << n << ": " << line;
    });
}

// Sessions are opened, touched and closed by the presence only (the self-test works on a scratch database of its
// own), so the seated state and the open row can never disagree.
TEST(Layering, SessionsChangeThroughThePresenceOnly) {
    const std::regex session_write(R"(\b(start_session|end_session|touch_session)\s*\()");
    const fs::path src = fs::path(nordvella::test::source_dir()) / "src";
    const std::set<std::string> allowed = {"session/presence.cpp", "app/diagnostics.cpp"};
    for_each_line(src, [&](const fs::path& file, int n, const std::string& line) {
        const std::string rel = fs::relative(file, src).generic_string();
        if (rel.rfind("core/records/", 0) == 0 || allowed.count(rel)) return;
        EXPECT_FALSE(std::regex_search(line, session_write)) << rel << ":" << n << ": " << line;
    });
}

// The layers a source file may include from: its own and those below it. Includes without a folder (system and
// generated headers) are not the project's layers.
TEST(Layering, SourcesIncludeTheirOwnLayerAndThoseBelowOnly) {
    const std::map<std::string, std::set<std::string>> allowed = {
        {"platform", {"platform"}},
        {"core", {"core", "platform"}},
        {"session", {"session", "core", "platform"}},
        {"ui", {"ui", "session", "core", "platform"}},
        {"app", {"app", "ui", "session", "core", "platform"}},
    };
    const std::regex project_include(R"(^\s*#\s*include\s*"([a-z_]+)/)");
    for (const auto& [layer, may_include] : allowed) {
        const fs::path root = fs::path(nordvella::test::source_dir()) / "src" / layer;
        ASSERT_TRUE(fs::exists(root)) << root;
        for_each_line(root, [&](const fs::path& file, int n, const std::string& line) {
            std::smatch m;
            if (std::regex_search(line, m, project_include) && allowed.count(m[1])) {
                EXPECT_TRUE(may_include.count(m[1])) << file << ":" << n << ": " << layer << " includes " << m[1];
            }
        });
    }
}

// The project's own libraries and what each links, read from the build files themselves (every
// target_link_libraries call counts, whatever condition it sits under).
struct LinkGraph {
    std::set<std::string> libraries;
    std::map<std::string, std::set<std::string>> links;  // library -> libraries and packages it links
};

// The text of a CMake file without its comments.
std::string cmake_text(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    for (std::string line; std::getline(in, line);) {
        const size_t hash = line.find('#');
        out << (hash == std::string::npos ? line : line.substr(0, hash)) << '\n';
    }
    return out.str();
}

// Adds the libraries and links of one CMake file's text.
void read_links(const std::string& text, LinkGraph& g) {
    const std::regex add_library(R"(add_library\s*\(\s*([A-Za-z0-9_]+))");
    const std::regex link_call(R"(target_link_libraries\s*\(([^)]*)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), add_library), end; it != end; ++it)
        g.libraries.insert((*it)[1]);
    for (std::sregex_iterator it(text.begin(), text.end(), link_call), end; it != end; ++it) {
        std::istringstream words((*it)[1].str());
        std::string target, word;
        words >> target;
        while (words >> word) {
            if (word == "PUBLIC" || word == "PRIVATE" || word == "INTERFACE") continue;
            // A link under a generator expression ($<CONFIG:Debug>:name> and the like) is still a link.
            if (word.rfind("$<", 0) == 0) {
                word = word.substr(word.rfind(':') + 1);
                while (!word.empty() && word.back() == '>') word.pop_back();
            }
            g.links[target].insert(word);
        }
    }
}

// The graph of the top CMakeLists.txt and every CMakeLists.txt under src/.
LinkGraph read_link_graph() {
    LinkGraph g;
    std::vector<fs::path> files = {fs::path(nordvella::test::source_dir()) / "CMakeLists.txt"};
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(nordvella::test::source_dir()) / "src"))
        if (entry.path().filename() == "CMakeLists.txt") files.push_back(entry.path());
    for (const auto& file : files) read_links(cmake_text(file), g);
    return g;
}

// Every target that `from` reaches through its links; `from` itself only when a cycle leads back to it.
std::set<std::string> reached(const LinkGraph& g, const std::string& from) {
    std::set<std::string> seen;
    std::vector<std::string> todo = {from};
    while (!todo.empty()) {
        const std::string next = todo.back();
        todo.pop_back();
        const auto it = g.links.find(next);
        if (it == g.links.end()) continue;
        for (const auto& dep : it->second)
            if (seen.insert(dep).second) todo.push_back(dep);
    }
    return seen;
}

TEST(Layering, ReaderFindsLinksOverSeveralLinesAndCycles) {
    LinkGraph g;
    read_links(
        "add_library(a STATIC x.cpp)\nadd_library(b STATIC y.cpp)\n"
        "target_link_libraries(a PUBLIC\n  b Qt6::Widgets)\ntarget_link_libraries(b PRIVATE a)\n",
        g);
    EXPECT_EQ(g.libraries, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(g.links["a"], (std::set<std::string>{"b", "Qt6::Widgets"}));
    EXPECT_TRUE(reached(g, "a").count("a"));
    EXPECT_TRUE(reached(g, "b").count("Qt6::Widgets"));

    read_links("target_link_libraries(c PRIVATE $<$<CONFIG:Debug>:a>)\n", g);
    EXPECT_TRUE(reached(g, "c").count("a"));
}

// Links through a variable are not followed by the reader: the project's libraries spell theirs out.
TEST(Layering, ProjectLibrariesLinkByName) {
    const LinkGraph g = read_link_graph();
    for (const auto& [lib, deps] : g.links) {
        if (lib.rfind("nordvella_", 0) != 0) continue;
        for (const auto& dep : deps) {
            EXPECT_TRUE(dep.rfind("${", 0) != 0 || dep.rfind("${CMAKE_", 0) == 0) << lib << " links " << dep;
        }
    }
}

TEST(Layering, LibrariesLinkDownwardsOnly) {
    const LinkGraph g = read_link_graph();
    const std::vector<std::string> layers = {"nordvella_platform", "nordvella_core", "nordvella_session",
                                             "nordvella_ui", "nordvella_app"};
    for (const auto& lib : layers) ASSERT_TRUE(g.libraries.count(lib)) << lib << " is not defined";

    for (const auto& lib : g.libraries) EXPECT_FALSE(reached(g, lib).count(lib)) << lib << " links itself in a cycle";

    const std::map<std::string, std::vector<std::string>> never = {
        {"nordvella_platform", {"nordvella_core", "nordvella_session", "nordvella_ui", "nordvella_app"}},
        {"nordvella_core", {"nordvella_session", "nordvella_ui", "nordvella_app"}},
        {"nordvella_session", {"nordvella_ui", "nordvella_app"}},
        {"nordvella_ui", {"nordvella_app"}},
    };
    for (const auto& [lib, forbidden] : never) {
        const std::set<std::string> r = reached(g, lib);
        for (const auto& f : forbidden) EXPECT_FALSE(r.count(f)) << lib << " reaches " << f;
    }
    // The GUI toolkit only in the user interface (and what is built on it).
    for (const char* lib : {"nordvella_platform", "nordvella_core", "nordvella_session"})
        for (const auto& dep : reached(g, lib)) EXPECT_NE(dep.rfind("Qt", 0), 0u) << lib << " links " << dep;
}

}  // namespace
