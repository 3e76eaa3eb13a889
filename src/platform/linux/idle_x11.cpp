// Idle time and the screen saver's state from the X screen-saver extension when a display is reachable; otherwise
// nothing.
#include "platform/linux/backends.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <memory>

#include "platform/linux/x11_connection.hpp"

namespace nordvella {

namespace {

using SaverInfo = std::unique_ptr<XScreenSaverInfo, int (*)(void*)>;

// The screen-saver extension's reading of the root window; empty without a display or the extension.
SaverInfo query_saver() {
    SaverInfo none(nullptr, XFree);
    x11::Connection conn;
    if (!conn) return none;
    int event_base = 0, error_base = 0;
    if (!XScreenSaverQueryExtension(conn.get(), &event_base, &error_base)) return none;
    SaverInfo info(XScreenSaverAllocInfo(), XFree);
    if (!info) return none;
    x11::Connection::clear_error();
    if (!XScreenSaverQueryInfo(conn.get(), DefaultRootWindow(conn.get()), info.get()) ||
        !x11::Connection::last_error().empty())
        return none;
    return info;
}

}  // namespace

std::optional<double> x11::idle_seconds() {
    const SaverInfo info = query_saver();
    if (!info) return std::nullopt;
    return info->idle / 1000.0;
}

std::optional<bool> x11::screen_saver_on() {
    const SaverInfo info = query_saver();
    if (!info) return std::nullopt;
    return info->state == ScreenSaverOn;
}

}  // namespace nordvella
