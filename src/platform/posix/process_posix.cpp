#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/system.hpp"

extern char** environ;

namespace nordvella {

namespace {

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

[[noreturn]] void start_failed(const std::string& program, int err) {
    throw ProcessStartError("'" + program + "' を起動できません: " + errno_text(err));
}

// Both ends close on exec, so a child started by another thread at the same moment never holds our pipe
// open (that would keep our reads from ever seeing the end of the output).
void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
#if defined(__APPLE__)
    if (::pipe(fds) != 0) throw ProcessStartError("pipe: " + errno_text(errno));
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessStartError("pipe: " + errno_text(errno));
#endif
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// posix_spawn's attribute and file-action objects, destroyed with the scope.
class SpawnSetup {
public:
    SpawnSetup() {
        if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0)
            throw ProcessStartError("posix_spawn_file_actions_init: " + errno_text(rc));
        if (int rc = posix_spawnattr_init(&attr_); rc != 0) {
            posix_spawn_file_actions_destroy(&actions_);
            throw ProcessStartError("posix_spawnattr_init: " + errno_text(rc));
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr_);
        posix_spawn_file_actions_destroy(&actions_);
    }

    // Standard input from the null device: a child must never read the console the program itself reads.
    // Signals back to their defaults and none blocked, whatever the calling thread or the program set up.
    void common(short extra_flags) {
        check(posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGCHLD);
        check(posix_spawnattr_setsigmask(&attr_, &none));
        check(posix_spawnattr_setsigdefault(&attr_, &defaults));
        check(posix_spawnattr_setflags(
            &attr_, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags)));
    }
    void dup_to(int fd, int target) { check(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }

    pid_t spawn(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        int rc = 0;
        {
            // The child (rclone writing to a folder others read, the browser) gets the user's own file mask;
            // posix_spawn has no attribute for it, so it is lent for the moment of the start.
            ScopedUserFileMask user_mask;
            // posix_spawnp searches PATH itself and reports a failed exec as its result.
            rc = posix_spawnp(&pid, argv[0].c_str(), &actions_, &attr_, args.data(), environ);
        }
        if (rc != 0) start_failed(argv[0], rc);
        return pid;
    }

    posix_spawnattr_t* attr() { return &attr_; }

private:
    static void check(int rc) {
        if (rc != 0) throw ProcessStartError("posix_spawn setup: " + errno_text(rc));
    }
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

using SteadyClock = std::chrono::steady_clock;

// The shutdown's deadline for every child, as steady-clock nanoseconds; 0 while there is none.
std::atomic<int64_t> g_child_deadline_ns{0};
// Children that run_process waits for, so that the shutdown can end them.
std::mutex g_children_mu;
std::set<pid_t> g_children;

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Seconds a child may still use after being asked to end, before it is killed.
constexpr int64_t CHILD_GRACE_NS = 2'000'000'000;

int wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

void check_argv(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) throw ProcessStartError("起動するプログラムが指定されていません");
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_sec) {
    check_argv(argv);
    Fd out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);

    SpawnSetup setup;
    // Its own process group, so that ending it also ends what it started (a shell script's programs).
    setup.common(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(setup.attr(), 0);
    setup.dup_to(out_w.get(), 1);
    setup.dup_to(err_w.get(), 2);
    const pid_t pid = setup.spawn(argv);
    out_w.reset();
    err_w.reset();
    {
        std::lock_guard lock(g_children_mu);
        g_children.insert(pid);
    }
    const int64_t own_deadline = timeout_sec > 0 ? steady_ns() + static_cast<int64_t>(timeout_sec * 1e9) : INT64_MAX;
    int64_t asked_at = 0;  // when the child was asked to end
    bool timed_out = false;
    // Past its own time or the shutdown's deadline the child's group is asked to end, and killed a moment later.
    const auto enforce_deadline = [&] {
        const int64_t now = steady_ns();
        const int64_t shared = g_child_deadline_ns.load();
        const int64_t deadline = shared > 0 ? std::min(own_deadline, shared) : own_deadline;
        if (now < deadline) return;
        if (asked_at == 0) {
            timed_out = true;
            asked_at = now;
            ::kill(-pid, SIGTERM);
        } else if (now - asked_at >= CHILD_GRACE_NS) {
            ::kill(-pid, SIGKILL);
        }
    };

    // Drain both streams together: a child that fills one pipe while we wait on the other would block forever.
    std::string out_bytes, err_bytes;
    bool out_open = true, err_open = true;
    char buf[65536];
    while (out_open || err_open) {
        enforce_deadline();
        pollfd fds[2];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
        if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
        // Short slices: a deadline set by the shutdown while we wait is seen in time.
        if (::poll(fds, n, 200) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == out_r.get();
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (is_out ? out_bytes : err_bytes).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (is_out ? out_open : err_open) = false;
            }
        }
    }
    out_r.reset();
    err_r.reset();

    // Both streams closed; a child that closed them but goes on running still gets its time limit.
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        enforce_deadline();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard lock(g_children_mu);
        g_children.erase(pid);
    }

    ProcessResult result;
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exit_code = -WTERMSIG(status);
    result.timed_out = timed_out;
    result.out = std::move(out_bytes);
    result.err = std::move(err_bytes);
    return result;
}

void limit_child_processes(double seconds_from_now) {
    const int64_t deadline = steady_ns() + static_cast<int64_t>(seconds_from_now * 1e9);
    int64_t current = g_child_deadline_ns.load();
    while ((current == 0 || deadline < current) && !g_child_deadline_ns.compare_exchange_weak(current, deadline)) {
    }
}

void end_child_processes() {
    std::lock_guard lock(g_children_mu);
    for (const pid_t pid : g_children) ::kill(-pid, SIGKILL);
}

int64_t spawn_detached(const std::vector<std::string>& argv) {
    check_argv(argv);
    SpawnSetup setup;
    // Its own process group: an interrupt typed at the program's console does not reach the opened window.
    setup.common(POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(setup.attr(), 0);
    // A short-lived shell starts the program in the background and ends at once: it is reaped here, and the
    // program, left without its parent, is reaped by the system. Nothing of ours waits for the program itself.
    const std::optional<std::string> exe = find_executable(argv[0]);
    if (!exe) start_failed(argv[0], ENOENT);
    std::vector<std::string> shell = {"/bin/sh", "-c", "\"$0\" \"$@\" &", *exe};
    shell.insert(shell.end(), argv.begin() + 1, argv.end());
    const pid_t pid = setup.spawn(shell);
    wait_for_child(pid);
    return pid;
}

std::optional<std::string> find_executable(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return name;
        return std::nullopt;
    }
    const char* env = std::getenv("PATH");
    const std::string path = env ? env : "/bin:/usr/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (dir.empty()) dir = ".";  // an empty entry means the working directory
        const std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
        if (is_executable_file(candidate)) return candidate;
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

}  // namespace nordvella
