// Shared test fixtures: a temporary working folder, captured log lines, running the built program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

// A command line with its whole environment, prepared before fork(): the test process runs threads, so the child
// may only make async-signal-safe calls (no setenv, no allocation) between fork() and exec.
class PreparedExec {
public:
    // `argv[0]` is looked up along PATH (the one in `env` when it sets one); `env` adds to or replaces variables of
    // this process's environment.
    explicit PreparedExec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
    PreparedExec(const PreparedExec&) = delete;
    PreparedExec& operator=(const PreparedExec&) = delete;
    // In the child: replaces it with the program; returns only when that failed. Async-signal-safe.
    void exec() const noexcept;

private:
    std::string path_;
    std::vector<std::string> args_, vars_;
    std::vector<char*> argv_, envp_;
};

// A job that a test runs in a process of its own: this test program started again (fork + exec), never a bare
// fork() of a process that may run threads. Register it at namespace scope, start it from a test:
//   const bool writer_job = test::add_child_job("writer", [] { ...; return 0; });
//   const int pid = test::start_child_job("writer");  // in the current folder; reap it with waitpid()
// The job's return value is the child's exit code.
bool add_child_job(const std::string& name, std::function<int()> job);
int start_child_job(const std::string& name);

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

// A program left running while the test talks to it; killed by the destructor if still alive.
class BackgroundProgram {
public:
    BackgroundProgram(const std::vector<std::string>& argv, const fs::path& cwd,
                      const std::map<std::string, std::string>& env = {});
    ~BackgroundProgram();
    void write_stdin(const std::string& text);
    void close_stdin();
    void signal(int sig);
    // Waits up to timeout_sec for the end; returns the exit status (-signal when killed), or nullopt.
    std::optional<int> wait(double timeout_sec);
    // Standard output and error collected so far (complete after wait()).
    std::string out();
    std::string err();
    // Polls until `pred` holds or the time is up.
    static bool eventually(const std::function<bool()>& pred, double timeout_sec);

private:
    void drain(int timeout_ms);
    int pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_text_, err_text_;
    std::optional<int> status_;
};

// Ends a child process started by a test launcher: SIGTERM, then SIGKILL after `grace_sec`; reaps it and sets
// `pid` to -1. Does nothing for pid <= 0.
void stop_child(int& pid, double grace_sec = 5);

// The display (":N") an X server started with -displayfd writes to `fd` once it accepts connections; nothing if
// it writes no full line within `timeout_sec`. Closes `fd`.
std::optional<std::string> read_display_fd(int fd, double timeout_sec);

// The built program, and the launcher of a packaged build.
std::string nordvella_binary();
std::string nordvella_packaged_binary();
// The checkout's folder and its tests/support folder.
std::string source_dir();
std::string support_dir();

}  // namespace nordvella::test
