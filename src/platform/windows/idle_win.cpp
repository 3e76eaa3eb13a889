// Idle time from GetLastInputInfo and GetTickCount.
#include "platform/idle.hpp"

#include <windows.h>

#include <stdexcept>

namespace nordvella {

std::optional<double> platform_idle_seconds() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof(info);
    if (!GetLastInputInfo(&info)) throw std::runtime_error("GetLastInputInfo failed");
    return idle_seconds_from_ticks(GetTickCount(), info.dwTime);
}

std::string platform_idle_name() { return "GetLastInputInfo"; }

std::string take_platform_idle_warning() { return ""; }

}  // namespace nordvella
