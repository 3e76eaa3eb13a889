#include "support/gnome_session.hpp"

#include <cstdio>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

namespace nordvella::test {

namespace {

constexpr auto CALL_TIMEOUT = std::chrono::seconds(10);

}  // namespace

GnomeSession::GnomeSession(const std::vector<std::pair<int, int>>& monitors) {
    require_program("gnome-shell", "gnome-shell");
    require_program("gdbus", "libglib2.0-bin");
    for (const auto& [program, package] : std::vector<std::pair<std::string, std::string>>{
             {"/usr/libexec/xdg-desktop-portal", "xdg-desktop-portal"},
             {"/usr/libexec/xdg-desktop-portal-gnome", "xdg-desktop-portal-gnome"},
             {"/usr/libexec/xdg-permission-store", "xdg-desktop-portal"}})
        require_program(program, package);
    // GNOME Shell 43 now and then hangs for good while it starts (a child it forks waits on a lock it inherited
    // locked, and the shell waits on that child), more often on a loaded machine. A desktop that is not up in time is
    // thrown away and started again; the last try has the whole time.
    const double tries[] = {45, 45, 120};
    for (size_t attempt = 0;; ++attempt) {
        const double timeout_sec = tries[attempt];
        try {
            sandbox_ = std::make_unique<DesktopSandbox>();
            const fs::path dir = sandbox_->dir();
            write_text(dir / "system.conf", bus_config("system", dir / "system_bus"));

            std::string virtual_monitors;
            for (const auto& [w, h] : monitors) virtual_monitors += fmt::format(" --virtual-monitor {}x{}", w, h);
            // This machine has no logind: Mutter must not find systemd's run-time folder, and gets a throw-away system
            // bus. The portal does not need PipeWire for screenshots; without it, it starts at once instead of waiting
            // for it.
            const std::string script = fmt::format(
                R"(mount -t tmpfs tmpfs /run/systemd
dbus-daemon --nofork --nopidfile --config-file={dir}/system.conf &
export DBUS_SYSTEM_BUS_ADDRESS=unix:path={dir}/system_bus
gnome-shell --headless --wayland --no-x11 --wayland-display=wayland-g{monitors} &
i=0
while [ ! -S "$XDG_RUNTIME_DIR/wayland-g" ]; do i=$((i+1)); [ $i -lt 1200 ]; sleep 0.05; done
export WAYLAND_DISPLAY=wayland-g
/usr/libexec/xdg-permission-store &
/usr/libexec/xdg-desktop-portal-gnome &
# The portal reads the backend's interface versions once, when it starts: a backend not yet there would look like an
# old one, and the portal would skip its permission check (the backend then asks the user after every shot).
i=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.impl.portal.desktop.gnome | grep -q true; do
  i=$((i+1)); [ $i -lt 1200 ]; sleep 0.05
done
/usr/libexec/xdg-desktop-portal &
wait
)",
                fmt::arg("dir", dir.string()), fmt::arg("monitors", virtual_monitors));
            sandbox_->start(script,
                            {{"XDG_CURRENT_DESKTOP", "GNOME"}, {"XDG_SESSION_TYPE", "wayland"}, {"NO_AT_BRIDGE", "1"}});
            sandbox_->await_names(
                {"org.gnome.Mutter.DisplayConfig", "org.gnome.Mutter.IdleMonitor", "org.gnome.Mutter.RemoteDesktop",
                 "org.gnome.Shell.Screenshot", "org.freedesktop.impl.portal.PermissionStore",
                 "org.freedesktop.impl.portal.desktop.gnome", "org.freedesktop.portal.Desktop"},
                timeout_sec);
            return;
        } catch (const std::runtime_error& e) {
            sandbox_.reset();
            if (attempt + 1 == std::size(tries)) throw;
            fmt::print(stderr, "GNOME Shell did not come up; starting it again ({})\n",
                       std::string(e.what()).substr(0, 200));
        }
    }
}

GnomeSession::~GnomeSession() {
    remote_session_.reset();
    remote_bus_.reset();
    sandbox_.reset();
}

void GnomeSession::set_screenshot_permission(bool allowed) {
    auto bus = sdbus::createSessionBusConnectionWithAddress(bus_address());
    auto store = sdbus::createProxy(*bus, "org.freedesktop.impl.portal.PermissionStore",
                                    "/org/freedesktop/impl/portal/PermissionStore");
    store->callMethod("SetPermission")
        .onInterface("org.freedesktop.impl.portal.PermissionStore")
        .withTimeout(CALL_TIMEOUT)
        .withArguments(std::string("screenshot"), true, std::string("screenshot"), std::string(),
                       std::vector<std::string>{allowed ? "yes" : "no"});
}

void GnomeSession::move_pointer(double dx, double dy) {
    if (!remote_session_) {
        // Mutter ends a remote desktop session when its creator leaves the bus: the connection stays with us.
        remote_bus_ = sdbus::createSessionBusConnectionWithAddress(bus_address());
        auto remote =
            sdbus::createProxy(*remote_bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop");
        sdbus::ObjectPath path;
        remote->callMethod("CreateSession")
            .onInterface("org.gnome.Mutter.RemoteDesktop")
            .withTimeout(CALL_TIMEOUT)
            .storeResultsTo(path);
        remote_session_ = sdbus::createProxy(*remote_bus_, "org.gnome.Mutter.RemoteDesktop", path);
        remote_session_->callMethod("Start")
            .onInterface("org.gnome.Mutter.RemoteDesktop.Session")
            .withTimeout(CALL_TIMEOUT);
    }
    remote_session_->callMethod("NotifyPointerMotionRelative")
        .onInterface("org.gnome.Mutter.RemoteDesktop.Session")
        .withTimeout(CALL_TIMEOUT)
        .withArguments(dx, dy);
}

}  // namespace nordvella::test
