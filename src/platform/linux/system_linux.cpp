#include "platform/system.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace nordvella {

std::string executable_path() {
    std::error_code ec;
    std::string p = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // A program replaced while it runs (a package upgrade) reads "<path> (deleted)": what is installed at <path> now
    // is the program to name, and a file that really has that name is left as it is.
    constexpr std::string_view DELETED = " (deleted)";
    if (p.size() > DELETED.size() && p.compare(p.size() - DELETED.size(), DELETED.size(), DELETED) == 0 &&
        !std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
        p.resize(p.size() - DELETED.size());
    return p;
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
