#include <windows.h>

#include <atomic>
#include <csignal>
#include <iostream>

#include "platform/quit_signals.hpp"

namespace nordvella {

namespace {

std::atomic<int> g_first_signal{0};

// Runs on a thread of its own that Windows starts; it only notes the request. For the close, logoff and
// shutdown events Windows ends the process when the handler returns, so the handler waits a little for the main
// loop's shutdown (the system allows a few seconds).
BOOL WINAPI on_console_event(DWORD type) {
    int sig = 0;
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            sig = SIGINT;
            break;
        case CTRL_CLOSE_EVENT:
            sig = 1;
            break;  // SIGHUP's number, for the exit status
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            sig = SIGTERM;
            break;
        default:
            return FALSE;
    }
    int none = 0;
    g_first_signal.compare_exchange_strong(none, sig);
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) Sleep(5000);
    return TRUE;
}

}  // namespace

void install_quit_signal_handlers() { SetConsoleCtrlHandler(on_console_event, TRUE); }

// The Windows event loops are woken by the user interface's own timers; there is no descriptor to watch.
int quit_signal_fd() { return -1; }

int quit_signal_received() { return g_first_signal.load(); }

ConsoleRead read_console_line(std::string& line) {
    if (quit_signal_received()) return ConsoleRead::quit;
    if (!std::getline(std::cin, line)) return quit_signal_received() ? ConsoleRead::quit : ConsoleRead::end;
    return quit_signal_received() ? ConsoleRead::quit : ConsoleRead::line;
}

}  // namespace nordvella
