// Idle time from the X screen-saver extension when a display is reachable; otherwise nothing.
#include "platform/linux/backends.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <memory>

#include "platform/linux/x11_connection.hpp"

namespace nordvella {

std::optional<double> x11::idle_seconds() {
    x11::Connection conn;
    if (!conn) return std::nullopt;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(conn.get(), &event_base, &error_base)) return std::nullopt;
    std::unique_ptr<XScreenSaverInfo, int (*)(void*)> info(XScreenSaverAllocInfo(), XFree);
    if (!info) return std::nullopt;
    x11::Connection::clear_error();
    if (!XScreenSaverQueryInfo(conn.get(), DefaultRootWindow(conn.get()), info.get()) ||
        !x11::Connection::last_error().empty())
        return std::nullopt;
    return info->idle / 1000.0;
}

}  // namespace nordvella
