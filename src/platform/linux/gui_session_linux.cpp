#include <X11/Xlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/gui_session.hpp"
#include "platform/linux/session_type.hpp"

namespace nordvella {

namespace {

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The first platform of a list like "wayland;xcb", without its options ("xcb:foo=1").
std::string chosen_platform() {
    std::string p = env_or_empty("QT_QPA_PLATFORM");
    p = p.substr(0, p.find(';'));
    return p.substr(0, p.find(':'));
}

Display* probe = nullptr;

std::optional<std::string> x11_problem() {
    const std::string display = env_or_empty("DISPLAY");
    if (display.empty()) return std::string("no display (DISPLAY is not set)");
    // A full connection with authentication: the toolkit aborts the process when this fails.
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return "cannot open display " + display;
    release_gui_session_probe();
    probe = d;
    return std::nullopt;
}

std::optional<std::string> wayland_problem() {
    std::string name = env_or_empty("WAYLAND_DISPLAY");
    if (name.empty()) name = "wayland-0";
    const std::string path = name.front() == '/' ? name : env_or_empty("XDG_RUNTIME_DIR") + "/" + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "no Wayland display at " + path;
    return std::nullopt;
}

}  // namespace

bool wayland_session() { return current_session_type() == SessionType::wayland; }

void release_gui_session_probe() {
    if (probe) XCloseDisplay(probe);
    probe = nullptr;
}

std::optional<std::string> gui_session_problem() {
    const std::string platform = chosen_platform();
    if (platform.empty() || platform == "xcb") return x11_problem();
    if (platform.rfind("wayland", 0) == 0) return wayland_problem();
    // offscreen, minimal, vnc, eglfs, linuxfb: chosen on purpose, no desktop connection to test
    return std::nullopt;
}

}  // namespace nordvella
