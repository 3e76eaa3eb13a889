// Console mode: seat, leave and quit typed on standard input.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "session/application.hpp"

namespace nordvella {

// Returns when the user quits, the input ends or the program is asked to end from outside (then stop_event is
// set). Failures of a command are reported and the loop goes on.
void run_cli_loop(const std::shared_ptr<Application>& app);
void run_cli_loop(const std::shared_ptr<Application>& app, std::istream& in, std::ostream& out);
// The loop itself; `next_line` gives the next line, or false to leave the loop.
void run_cli_loop_with(const std::shared_ptr<Application>& app, std::ostream& out,
                       const std::function<bool(std::string&)>& next_line);

}  // namespace nordvella
