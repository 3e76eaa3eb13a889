#include "platform/gui_session.hpp"

namespace nordvella {

// The desktop is part of every interactive session on this system.
std::optional<std::string> gui_session_problem() { return std::nullopt; }
void release_gui_session_probe() {}

bool wayland_session() { return false; }

}  // namespace nordvella
