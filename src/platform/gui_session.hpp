// Whether this login session can show windows, found out without the GUI toolkit (which aborts when it cannot
// reach a display).
#pragma once

#include <optional>
#include <string>

namespace nordvella {

// Why no window can be shown here, or nothing when the desktop is reachable. An explicit choice of a
// display-less toolkit platform (QT_QPA_PLATFORM=offscreen, minimal, ...) counts as reachable.
// A connection made for the check stays open until release_gui_session_probe(): an X server whose last client
// leaves resets itself and refuses the next connection for a moment, which the toolkit would not survive.
std::optional<std::string> gui_session_problem();
// Whether the desktop is a Wayland session (its windows cannot place themselves or stay on top there).
bool wayland_session();
// Closes the connection of the last check (call it once the toolkit has its own). Safe to repeat.
void release_gui_session_probe();

}  // namespace nordvella
