// Chooses where the idle time comes from: the X screen-saver extension in an X11 session; in a Wayland session the
// compositor's idle notifications, else Mutter's IdleMonitor on the session bus, else nothing.
#include "platform/idle.hpp"
#include "platform/linux/backends.hpp"
#include "platform/linux/desktop_dbus.hpp"
#include "platform/linux/session_type.hpp"

namespace nordvella {

std::optional<double> platform_idle_seconds() {
    if (current_session_type() == SessionType::x11) return x11::idle_seconds();
    if (auto seconds = wayland::idle_seconds()) return seconds;
    if (desktop_dbus::mutter_idle_offered()) return desktop_dbus::mutter_idle_seconds();
    return std::nullopt;
}

std::string platform_idle_name() {
    if (current_session_type() == SessionType::x11) return "X11 MIT-SCREEN-SAVER";
    try {
        if (wayland::idle_seconds()) return wayland::idle_protocol_name();
    } catch (const std::exception&) {
        return "";
    }
    if (desktop_dbus::mutter_idle_offered()) return "Mutter IdleMonitor";
    return "";
}

}  // namespace nordvella
