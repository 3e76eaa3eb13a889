// Stand-in programs for tests: small /bin/sh scripts in a folder that a test puts on PATH.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace nordvella::test {

class FakeCommandDir {
public:
    FakeCommandDir() = default;
    const fs::path& path() const { return dir_.path(); }
    std::string str() const { return dir_.str(); }

    // An executable /bin/sh script `name` with the given body (after the "#!/bin/sh" line).
    fs::path add_script(const std::string& name, const std::string& body);

    // A recorder `name`: every call appends its argument vector to a log that calls() reads back, then
    // prints what set_reply() gave for its first argument and exits with that status (0, no output otherwise).
    fs::path add_recorder(const std::string& name);
    void set_reply(const std::string& name, const std::string& first_arg, int exit_code, const std::string& out = "",
                   const std::string& err = "");

    // The complete calls recorded so far (arguments without the program name).
    std::vector<std::vector<std::string>> calls(const std::string& name) const;
    // Waits until at least `count` calls are recorded (for programs started without waiting); gives up after
    // `limit` and returns what there is.
    std::vector<std::vector<std::string>> wait_for_calls(const std::string& name, size_t count,
                                                         std::chrono::seconds limit = std::chrono::seconds(20)) const;

    // A PATH value with this folder first, followed by `rest` (empty: this folder alone).
    std::string path_with(const std::string& rest = "") const;

private:
    TempDir dir_;
};

}  // namespace nordvella::test
