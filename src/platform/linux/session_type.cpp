#include "platform/linux/session_type.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace nordvella {

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

SessionType session_type(const SessionEnv& env) {
    if (env.xdg_session_type == "wayland") return SessionType::wayland;
    // The session manager's word wins over a socket that a nested compositor may have left in the environment.
    if (env.xdg_session_type == "x11") return SessionType::x11;
    if (!env.wayland_display || env.wayland_display->empty()) return SessionType::x11;
    const std::string& name = *env.wayland_display;
    if (name.front() == '/') return is_socket(name) ? SessionType::wayland : SessionType::x11;
    if (!env.xdg_runtime_dir || env.xdg_runtime_dir->empty()) return SessionType::x11;
    return is_socket(*env.xdg_runtime_dir + "/" + name) ? SessionType::wayland : SessionType::x11;
}

SessionType current_session_type() {
    return session_type({env_value("XDG_SESSION_TYPE"), env_value("WAYLAND_DISPLAY"), env_value("XDG_RUNTIME_DIR")});
}

}  // namespace nordvella
