// Console mode: seat, leave and quit typed on standard input.
#pragma once

#include <iosfwd>

#include "core/config.hpp"
#include "core/runtime.hpp"
#include "core/storage.hpp"

namespace nordvella {

class CloudClient;

// Returns when the user quits or the input ends. Failures of a command are reported and the loop goes on.
void _run_cli_loop(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                   SessionHolder& session_holder, CloudClient* cloud);
void _run_cli_loop(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                   SessionHolder& session_holder, CloudClient* cloud, std::istream& in, std::ostream& out);

}  // namespace nordvella
