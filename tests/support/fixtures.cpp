#include "support/fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/util/logging.hpp"

namespace nordvella::test {

TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        path_ = fs::temp_directory_path() / ("nordvella-test-" + std::to_string(rd()));
        if (fs::create_directory(path_)) break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Files made read-only by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex_);
        return lines;
    }
    void clear_lines() {
        std::lock_guard lock(mutex_);
        lines.clear();
    }

private:
    std::vector<std::string> lines;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string line(buf.data(), buf.size());
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        // Drop the time stamp: "YYYY-MM-DD HH:MM:SS,mmm " is 24 characters.
        lines.push_back(line.size() > 24 ? line.substr(24) : line);
    }
    void flush_() override {}
};

LogCapture::LogCapture(bool include_debug) : sink_(std::make_shared<Sink>()) {
    nordvella::detail::set_extra_sink(sink_);
    set_log_level(include_debug ? spdlog::level::debug : spdlog::level::info);
}

LogCapture::~LogCapture() {
    nordvella::detail::set_extra_sink(nullptr);
    set_log_level(spdlog::level::info);
}

std::vector<std::string> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

void LogCapture::clear() { sink_->clear_lines(); }

void InTempDir::SetUp() {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
}

void InTempDir::TearDown() { fs::current_path(old_cwd_); }

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

PreparedExec::PreparedExec(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
    : args_(argv) {
    if (args_.empty()) throw std::invalid_argument("PreparedExec: empty command line");
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    for (const auto& [k, v] : env) vars[k] = v;
    for (const auto& [k, v] : vars) vars_.push_back(k + "=" + v);

    // The same search execvp() would make in the child, done here.
    if (args_[0].find('/') != std::string::npos) {
        path_ = args_[0];
    } else {
        const auto it = vars.find("PATH");
        const std::string dirs = it != vars.end() ? it->second : "/usr/local/bin:/usr/bin:/bin";
        for (size_t start = 0; start <= dirs.size();) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
            const std::string candidate = dir + "/" + args_[0];
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
                path_ = candidate;
                break;
            }
            start = end + 1;
        }
    }
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& v : vars_) envp_.push_back(v.data());
    envp_.push_back(nullptr);
}

void PreparedExec::exec() const noexcept { ::execve(path_.c_str(), argv_.data(), envp_.data()); }

namespace {

constexpr const char* CHILD_JOB_VAR = "NORDVELLA_TEST_CHILD_JOB";

std::map<std::string, std::function<int()>>& child_jobs() {
    static std::map<std::string, std::function<int()>> jobs;
    return jobs;
}

// In a child started by start_child_job(): runs the job before any test and ends the process with its result.
class ChildJobRunner : public ::testing::Environment {
public:
    void SetUp() override {
        const char* name = std::getenv(CHILD_JOB_VAR);
        if (!name) return;
        const auto it = child_jobs().find(name);
        int code = 125;
        if (it != child_jobs().end()) {
            try {
                code = it->second();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child job %s: %s\n", name, e.what());
                code = 124;
            }
        }
        std::fflush(nullptr);
        std::_Exit(code);
    }
};

}  // namespace

bool add_child_job(const std::string& name, std::function<int()> job) {
    static const bool runner = (::testing::AddGlobalTestEnvironment(new ChildJobRunner), true);
    child_jobs()[name] = std::move(job);
    return runner;
}

int start_child_job(const std::string& name) {
    // The filter names the running test, so the child has a test to run and sets up its environments (then the
    // runner ends it before the test starts).
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = info ? std::string(info->test_suite_name()) + "." + info->name() : "*";
    const PreparedExec command({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
                               {{CHILD_JOB_VAR, name}});
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);  // GoogleTest's banner
        if (devnull >= 0) dup2(devnull, 1);
        command.exec();
        _exit(127);
    }
    return pid;
}

namespace {

// A child with its standard input, output and error on pipes; the output ends are non-blocking.
struct PipedChild {
    pid_t pid;
    int in, out, err;
};

PipedChild spawn_piped(const std::vector<std::string>& argv, const fs::path& cwd,
                       const std::map<std::string, std::string>& env) {
    const PreparedExec command(argv, env);
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        if (chdir(cwd.c_str()) != 0) _exit(126);
        command.exec();
        _exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    fcntl(out_pipe[0], F_SETFL, O_NONBLOCK);
    fcntl(err_pipe[0], F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
    return {pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const fs::path& cwd, const std::string& input,
                      const std::map<std::string, std::string>& env, double timeout_sec) {
    const PipedChild child = spawn_piped(argv, cwd, env);
    const pid_t pid = child.pid;
    int in = child.in;
    const int out = child.out, err = child.err;
    size_t written = 0;
    if (input.empty()) {
        close(in);
        in = -1;
    }
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out, POLLIN, 0});
        if (err_open) fds.push_back({err, POLLIN, 0});
        if (in >= 0) fds.push_back({in, POLLOUT, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 200)));
        for (const auto& f : fds) {
            if (!f.revents) continue;
            if (f.fd == in) {
                const ssize_t n = write(in, input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<size_t>(n);
                if (n < 0 || written == input.size()) {
                    close(in);
                    in = -1;
                }
                continue;
            }
            char buf[4096];
            const ssize_t n = read(f.fd, buf, sizeof buf);
            if (n > 0) (f.fd == out ? r.out : r.err).append(buf, static_cast<size_t>(n));
            else if (n == 0) (f.fd == out ? out_open : err_open) = false;
        }
    }
    if (in >= 0) close(in);
    close(out);
    close(err);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return r;
}

void stop_child(int& pid, double grace_sec) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_sec);
    while (waitpid(pid, nullptr, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid = -1;
}

std::optional<std::string> read_display_fd(int fd, double timeout_sec) {
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (number.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[32];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    const size_t end = number.find('\n');
    if (end == std::string::npos) return std::nullopt;
    return ":" + number.substr(0, end);
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const fs::path& cwd,
                                     const std::map<std::string, std::string>& env) {
    const PipedChild child = spawn_piped(argv, cwd, env);
    pid_ = child.pid;
    in_ = child.in;
    out_ = child.out;
    err_ = child.err;
}

BackgroundProgram::~BackgroundProgram() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait(10);
    }
    for (int fd : {in_, out_, err_})
        if (fd >= 0) ::close(fd);
}

void BackgroundProgram::write_stdin(const std::string& text) {
    if (in_ < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

void BackgroundProgram::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void BackgroundProgram::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

void BackgroundProgram::drain(int timeout_ms) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) return;
    char buf[4096];
    for (auto& f : fds) {
        if (!f.revents) continue;
        for (;;) {
            const ssize_t n = read(f.fd, buf, sizeof buf);
            if (n <= 0) break;
            (f.fd == out_ ? out_text_ : err_text_).append(buf, static_cast<size_t>(n));
        }
    }
}

std::optional<int> BackgroundProgram::wait(double timeout_sec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (!status_) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        drain(50);
    }
    drain(0);
    drain(0);
    return status_;
}

std::string BackgroundProgram::out() {
    drain(0);
    return out_text_;
}

std::string BackgroundProgram::err() {
    drain(0);
    return err_text_;
}

bool BackgroundProgram::eventually(const std::function<bool()>& pred, double timeout_sec) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

}  // namespace nordvella::test
