// Idle time from GetLastInputInfo and GetTickCount; the lock from the input desktop (the lock screen is the secure
// "Winlogon" desktop, which a user's program cannot open).
#include "platform/idle.hpp"

#include <windows.h>

#include <cwchar>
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

std::optional<bool> platform_screen_locked() {
    HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
    if (!desk) return true;  // the input goes to a desktop we may not open: the lock screen
    wchar_t name[64] = {};
    DWORD needed = 0;
    const bool ok = GetUserObjectInformationW(desk, UOI_NAME, name, sizeof(name) - sizeof(wchar_t), &needed);
    CloseDesktop(desk);
    if (!ok) return std::nullopt;
    return _wcsicmp(name, L"Default") != 0;
}

std::string platform_screen_lock_name() { return "OpenInputDesktop"; }

}  // namespace nordvella
