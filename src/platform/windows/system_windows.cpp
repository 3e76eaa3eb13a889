#include "platform/system.hpp"
#include "platform/windows/wide.hpp"

#include <shlobj.h>
#include <windows.h>

#include <filesystem>
#include <iterator>
#include <vector>

namespace nordvella {

std::string executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) break;
        buf.resize(buf.size() * 2);
    }
    std::filesystem::path p(buf.data());
    std::error_code ec;
    auto resolved = std::filesystem::canonical(p, ec);
    if (!ec) p = resolved;
    const auto u8 = p.u8string();
    return std::string(reinterpret_cast<const char*>(u8.c_str()), u8.size());
}

std::string home_dir() {
    PWSTR path = nullptr;
    std::string out = ".";
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) {
        auto u8 = std::filesystem::path(path).u8string();
        out.assign(reinterpret_cast<const char*>(u8.c_str()), u8.size());
    }
    CoTaskMemFree(path);
    return out;
}

std::string login_name() {
    wchar_t buf[257] = {};  // UNLEN + 1
    DWORD size = static_cast<DWORD>(std::size(buf));
    if (!GetUserNameW(buf, &size) || size == 0) return {};
    return narrow(std::wstring(buf, size - 1));
}

}  // namespace nordvella

namespace nordvella {

void set_current_thread_name(const std::string& name) {
    // Looked up at run time: older Windows versions do not have it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set) set(GetCurrentThread(), widen(name).c_str());
}

}  // namespace nordvella

namespace nordvella {

// Files under the user's profile are private to the user by the folder's access list; there is no mask to set.
void restrict_new_files() {}
bool make_owner_only(const std::string&) { return false; }
ScopedUserFileMask::ScopedUserFileMask() = default;
ScopedUserFileMask::~ScopedUserFileMask() = default;

}  // namespace nordvella

namespace nordvella {

MachineClocks machine_clocks() {
    // The unbiased interrupt time leaves out sleep and hibernation, the tick count does not.
    ULONGLONG unbiased = 0;  // units of 100 ns
    QueryUnbiasedInterruptTime(&unbiased);
    const double awake = static_cast<double>(unbiased) / 1e7;
    const double total = static_cast<double>(GetTickCount64()) / 1e3;
    return MachineClocks{awake, total > awake ? total - awake : 0.0};
}

}  // namespace nordvella

namespace nordvella {

std::string system_settings_file() { return ""; }

bool desktop_autostart_entries() { return false; }

}  // namespace nordvella
