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

}  // namespace nordvella

#include <pthread.h>

namespace nordvella {

void set_current_thread_name(const std::string& name) { pthread_setname_np(name.substr(0, 63).c_str()); }

}  // namespace nordvella
