#include "platform/system.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace nordvella {

std::string executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

std::string login_name() {
    // The account this process runs as, not $USER or $LOGNAME, which anyone can set.
    const passwd* pw = getpwuid(getuid());
    return pw && pw->pw_name ? std::string(pw->pw_name) : std::string();
}

}  // namespace nordvella

#include <pthread.h>

namespace nordvella {

void set_current_thread_name(const std::string& name) {
    // Linux keeps 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace nordvella

#include <time.h>

namespace nordvella {

namespace {
double clock_seconds(clockid_t id) {
    timespec ts{};
    ::clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

MachineClocks machine_clocks() {
    // CLOCK_MONOTONIC stops during a suspend, CLOCK_BOOTTIME does not: their difference is the time asleep.
    const double awake = clock_seconds(CLOCK_MONOTONIC);
    const double boot = clock_seconds(CLOCK_BOOTTIME);
    return MachineClocks{awake, boot > awake ? boot - awake : 0.0};
}

}  // namespace nordvella

namespace nordvella {

std::string system_settings_file() { return "/etc/nordvella/config.json"; }

bool desktop_autostart_entries() { return true; }

}  // namespace nordvella
