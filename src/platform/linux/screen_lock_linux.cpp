// Whether the screen is locked: the desktop's locker on the session bus where one is there (GNOME, KDE, Xfce, in
// X11 and Wayland sessions alike), else in an X11 session the X server's own screen saver.
#include "platform/idle.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/desktop_dbus.hpp"
#include "platform/linux/session_type.hpp"

namespace nordvella {

std::optional<bool> platform_screen_locked() {
    try {
        if (const auto locker = desktop_dbus::screen_locker()) return locker->active;
    } catch (const std::exception&) {
        // A locker that does not answer tells nothing; the X server may still.
    }
    if (current_session_type() == SessionType::x11) return x11::screen_saver_on();
    return std::nullopt;
}

std::string platform_screen_lock_name() {
    try {
        if (const auto locker = desktop_dbus::screen_locker()) return locker->service;
    } catch (const std::exception&) {
    }
    if (current_session_type() == SessionType::x11 && x11::screen_saver_on()) return "X screen saver";
    return "";
}

}  // namespace nordvella
