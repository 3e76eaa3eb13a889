#include "platform/system.hpp"

#include <mach-o/dyld.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace nordvella {

std::string executable_path() {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buf(size + 1);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    std::error_code ec;
    auto p = std::filesystem::canonical(buf.data(), ec);
    return ec ? std::string(buf.data()) : p.string();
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

void set_current_thread_name(const std::string& name) { pthread_setname_np(name.substr(0, 63).c_str()); }

}  // namespace nordvella

#include <mach/mach_time.h>

namespace nordvella {

MachineClocks machine_clocks() {
    // mach_absolute_time stops while asleep, mach_continuous_time goes on.
    mach_timebase_info_data_t base{};
    mach_timebase_info(&base);
    const double scale = static_cast<double>(base.numer) / base.denom / 1e9;
    const double awake = static_cast<double>(mach_absolute_time()) * scale;
    const double total = static_cast<double>(mach_continuous_time()) * scale;
    return MachineClocks{awake, total > awake ? total - awake : 0.0};
}

}  // namespace nordvella

namespace nordvella {

std::string system_settings_file() { return "/etc/nordvella/config.json"; }

bool desktop_autostart_entries() { return false; }

}  // namespace nordvella
