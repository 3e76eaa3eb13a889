// Idle time from CoreGraphics, loaded at run time so that a missing framework is a reported failure; the lock from
// the window server's session dictionary.
#include "platform/idle.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

namespace nordvella {

namespace {

constexpr const char* CORE_GRAPHICS = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
constexpr uint32_t HID_SYSTEM_STATE = 1;           // hardware input of all sessions
constexpr uint32_t ANY_INPUT_EVENT = 4294967295u;  // all 32 bits set

using SecondsSinceLastEvent = double (*)(uint32_t, uint32_t);
using CopySessionDictionary = CFDictionaryRef (*)();

std::mutex g_mu;
SecondsSinceLastEvent g_function = nullptr;  // resolved once per process

SecondsSinceLastEvent resolve() {
    std::lock_guard lock(g_mu);
    if (g_function) return g_function;
    void* lib = dlopen(CORE_GRAPHICS, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
        const char* err = dlerror();
        throw std::runtime_error(std::string("cannot load CoreGraphics: ") + (err ? err : CORE_GRAPHICS));
    }
    // The library stays loaded for the life of the process.
    void* sym = dlsym(lib, "CGEventSourceSecondsSinceLastEventType");
    if (!sym) throw std::runtime_error("CGEventSourceSecondsSinceLastEventType not found");
    g_function = reinterpret_cast<SecondsSinceLastEvent>(sym);
    return g_function;
}

CopySessionDictionary resolve_session_dictionary() {
    static CopySessionDictionary function = [] {
        void* lib = dlopen(CORE_GRAPHICS, RTLD_LAZY | RTLD_LOCAL);
        return lib ? reinterpret_cast<CopySessionDictionary>(dlsym(lib, "CGSessionCopyCurrentDictionary")) : nullptr;
    }();
    return function;
}

}  // namespace

std::optional<double> platform_idle_seconds() {
    const double seconds = resolve()(HID_SYSTEM_STATE, ANY_INPUT_EVENT);
    return seconds < 0.0 ? 0.0 : seconds;
}

std::string platform_idle_name() { return "CoreGraphics"; }

std::string take_platform_idle_warning() { return ""; }

std::optional<bool> platform_screen_locked() {
    const CopySessionDictionary copy = resolve_session_dictionary();
    if (!copy) return std::nullopt;
    CFDictionaryRef session = copy();
    if (!session) return std::nullopt;  // no window server session (a login over ssh)
    bool locked = false;
    const void* value = CFDictionaryGetValue(session, CFSTR("CGSSessionScreenIsLocked"));
    if (value && CFGetTypeID(value) == CFBooleanGetTypeID())
        locked = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
    CFRelease(session);
    return locked;
}

std::string platform_screen_lock_name() { return resolve_session_dictionary() ? "CGSessionCopyCurrentDictionary" : ""; }

}  // namespace nordvella
