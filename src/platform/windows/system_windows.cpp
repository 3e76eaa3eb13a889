#include "platform/system.hpp"

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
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

}  // namespace nordvella

namespace nordvella {

void set_current_thread_name(const std::string& name) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, w.data(), n);
    SetThreadDescription(GetCurrentThread(), w.c_str());
}

}  // namespace nordvella
