// The D-Bus desktop services for a build without D-Bus support: none is offered, so the chooser never calls the
// others (which say so if called anyway). Compiled only when desktop_dbus.cpp is not in the tree.
#include "platform/linux/desktop_dbus.hpp"

#include <stdexcept>

namespace nordvella::desktop_dbus {

namespace {
const char* const NOT_BUILT = "this build has no D-Bus support (unavailable)";
}

bool kwin_screenshot_offered() { return false; }
bool portal_screenshot_offered() { return false; }
bool mutter_idle_offered() { return false; }

std::vector<MonitorGrab> kwin_grab_monitors() {
    throw ScreenGrabError(ScreenGrabError::Kind::unavailable, NOT_BUILT);
}
std::vector<MonitorGrab> portal_grab_monitors() {
    throw ScreenGrabError(ScreenGrabError::Kind::unavailable, NOT_BUILT);
}
std::optional<double> mutter_idle_seconds() { throw std::runtime_error(NOT_BUILT); }

}  // namespace nordvella::desktop_dbus
