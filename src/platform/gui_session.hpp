// Whether this login session can show windows, found out without the GUI toolkit (which aborts when it cannot
// reach a display).
#pragma once

#include <optional>
#include <string>

namespace nordvella {

// Why no window can be shown here, or nothing when the desktop is reachable. An explicit choice of a
// display-less toolkit platform (QT_QPA_PLATFORM=offscreen, minimal, ...) counts as reachable.
std::optional<std::string> gui_session_problem();

}  // namespace nordvella
