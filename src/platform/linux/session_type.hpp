// Which kind of graphical session this process runs in, from the environment the session manager gave it.
#pragma once

#include <optional>
#include <string>

namespace nordvella {

enum class SessionType { x11, wayland };

// The environment values that decide it (nothing: the variable is not set).
struct SessionEnv {
    std::optional<std::string> xdg_session_type;
    std::optional<std::string> wayland_display;
    std::optional<std::string> xdg_runtime_dir;
};

// Wayland when XDG_SESSION_TYPE says "wayland", or, unless it says "x11", when the compositor's socket
// ($XDG_RUNTIME_DIR/$WAYLAND_DISPLAY, or WAYLAND_DISPLAY itself when absolute) exists; X11 otherwise.
SessionType session_type(const SessionEnv& env);
// The same for this process's environment.
SessionType current_session_type();

}  // namespace nordvella
