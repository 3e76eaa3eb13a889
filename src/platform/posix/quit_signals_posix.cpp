#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/quit_signals.hpp"

namespace nordvella {

namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_first_signal = 0;

// Async-signal-safe only: note the first signal and make the pipe readable.
void on_quit_signal(int sig) {
    const int saved = errno;
    if (g_first_signal == 0) g_first_signal = sig;
    if (g_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);  // a full pipe is readable already
    }
    errno = saved;
}

bool set_flags(int fd) {
    return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// Standard input read so far that is not yet a whole line, and whether its end was seen.
std::string g_pending;
bool g_input_ended = false;

}  // namespace

void install_quit_signal_handlers() {
    if (g_pipe[0] >= 0) return;
    int fds[2];
    if (::pipe(fds) != 0) return;
    if (!set_flags(fds[0]) || !set_flags(fds[1])) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    g_pipe[0] = fds[0];
    g_pipe[1] = fds[1];
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int quit_signal_fd() { return g_pipe[0]; }

int quit_signal_received() { return g_first_signal; }

ConsoleRead read_console_line(std::string& line) {
    for (;;) {
        if (quit_signal_received()) return ConsoleRead::quit;
        if (const size_t nl = g_pending.find('\n'); nl != std::string::npos) {
            line = g_pending.substr(0, nl);
            g_pending.erase(0, nl + 1);
            return ConsoleRead::line;
        }
        if (g_input_ended) {
            if (g_pending.empty()) return ConsoleRead::end;
            line.swap(g_pending);
            g_pending.clear();
            return ConsoleRead::line;
        }
        pollfd fds[2] = {{0, POLLIN, 0}, {g_pipe[0], POLLIN, 0}};
        const nfds_t n = g_pipe[0] >= 0 ? 2 : 1;
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            g_input_ended = true;
            continue;
        }
        if (n == 2 && fds[1].revents) continue;  // the check at the top answers
        if (fds[0].revents) {
            char buf[4096];
            const ssize_t got = ::read(0, buf, sizeof buf);
            if (got > 0) g_pending.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) g_input_ended = true;
        }
    }
}

}  // namespace nordvella
