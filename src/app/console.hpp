// Console mode: seat, leave and quit typed on standard input.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "core/config/config.hpp"
#include "core/util/runtime.hpp"
#include "core/records/storage.hpp"

namespace nordvella {

class CloudClient;

// Returns when the user quits, the input ends or the program is asked to end from outside (then stop_event is
// set). Failures of a command are reported and the loop goes on.
void run_cli_loop(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                   SessionHolder& session_holder, CloudClient* cloud);
void run_cli_loop(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                   SessionHolder& session_holder, CloudClient* cloud, std::istream& in, std::ostream& out);
// The loop itself; `next_line` gives the next line, or false to leave the loop.
void run_cli_loop_with(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                       SessionHolder& session_holder, CloudClient* cloud, std::ostream& out,
                       const std::function<bool(std::string&)>& next_line);

}  // namespace nordvella
