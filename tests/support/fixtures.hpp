// Shared test fixtures: a temporary working folder, captured log lines, running the built program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

namespace nordvella::test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Collects formatted log lines ("[LEVEL] logger: message") while it lives.
class LogCapture {
public:
    explicit LogCapture(bool include_debug = false);
    ~LogCapture();
    std::vector<std::string> lines() const;
    // Lines that contain `needle`.
    std::vector<std::string> matching(const std::string& needle) const;
    bool contains(const std::string& needle) const { return !matching(needle).empty(); }
    size_t count(const std::string& needle) const { return matching(needle).size(); }
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

// A test that runs inside its own temporary working folder.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    TempDir dir_;
    fs::path old_cwd_;
};

// Sets an environment variable for the lifetime of the object (nullopt unsets it).
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text);

// Result of running a program to its end.
struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `argv` in `cwd` with extra environment, feeding `input` to standard input; waits up to timeout_sec
// (then kills it and reports exit code -9).
RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& input = "",
                      const std::map<std::string, std::string>& env = {}, double timeout_sec = 60);

// The built program.
std::string nordvella_binary();

}  // namespace nordvella::test
