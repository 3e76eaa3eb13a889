// Running other programs: started directly with an argument vector (never through a shell), found on the
// executable search path.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nordvella {

// A program could not be started (not found, not executable, out of resources).
class ProcessStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a finished child ended and what it printed (both streams as UTF-8, invalid bytes replaced by U+FFFD).
struct ProcessResult {
    // The exit status; a child ended by a signal gives the negative signal number.
    int exit_code = -1;
    // What the child wrote, byte for byte.
    std::string out;
    std::string err;
    // The child outlived its time and was ended by us.
    bool timed_out = false;
};

// Runs argv[0] (found on the search path) with the arguments exactly as given, standard input empty,
// captures standard output and error and waits until the child ends. Throws ProcessStartError when it
// cannot be started; any exit status is a result, not a failure.
// A child still running after `timeout_sec` (0: no limit of its own), or at the deadline of
// limit_child_processes, is ended (asked first, killed a moment later) and reported with timed_out.
ProcessResult run_process(const std::vector<std::string>& argv, double timeout_sec = 0);

// Every child of run_process, the running ones included, ends at the latest `seconds_from_now` from now
// (the program is shutting down). Only ever shortens.
void limit_child_processes(double seconds_from_now);
// Kills at once every child that run_process still waits for (the program is about to end).
void end_child_processes();

// Starts argv[0] the same way without waiting for it; no zombie stays (on POSIX through a shell that starts it in the
// background and ends at once, so the system reaps the program). Its output goes where ours goes, its standard input
// is empty. Returns the id of the process started directly (the shell, already ended, on POSIX); throws
// ProcessStartError when the program cannot be found or started.
int64_t spawn_detached(const std::vector<std::string>& argv);

// The full path of the executable `name` on the search path (PATH; on Windows also trying PATHEXT),
// or nothing. A name with a directory part is checked as it is.
std::optional<std::string> find_executable(const std::string& name);

}  // namespace nordvella
