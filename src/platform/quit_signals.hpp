// Requests to end the program that come from outside (SIGTERM at logout or shutdown, SIGINT from Ctrl-C, SIGHUP
// when the terminal closes; on Windows the console's close, logoff and Ctrl-C events). The handler only notes the
// request; the main loop sees it and runs the ordinary shutdown.
#pragma once

#include <string>

namespace nordvella {

// Routes the requests to the hand-off below. Call once, on the main thread, before the user interface runs.
void install_quit_signal_handlers();

// A descriptor that becomes readable (and stays so) once a request arrived, for an event loop to watch; -1 where
// the platform has none or before install_quit_signal_handlers.
int quit_signal_fd();

// The signal number of the first request, or 0 while none arrived.
int quit_signal_received();

// What read_console_line found.
enum class ConsoleRead { line, end, quit };

// Waits for the next line of standard input (without its line break) or for a quit request, whichever comes
// first: `line` for a line (a last line without a line break counts), `end` at the end of input, `quit` once a
// request arrived (also when lines are still waiting).
ConsoleRead read_console_line(std::string& line);

}  // namespace nordvella
