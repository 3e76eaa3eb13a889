#include "platform/opener.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <string>

#include "platform/process.hpp"
#include "platform/windows/wide.hpp"

#if defined(_MSC_VER)
#pragma comment(lib, "shlwapi.lib")
#pragma comment(lib, "ole32.lib")
#endif

namespace nordvella {

namespace {

// Shell handlers may be COM objects, so the calling thread gets COM for the duration of the call.
class ComScope {
public:
    ComScope() : ok_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (ok_) CoUninitialize();
    }

private:
    bool ok_;
};

void shell_open(const std::wstring& target) {
    ComScope com;
    const auto rc =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values up to 32 are error codes.
    if (rc <= 32) throw ProcessStartError("ShellExecuteW が失敗しました (" + std::to_string(rc) + ")");
}

// The program registered for http addresses: the user's default web browser.
std::wstring default_browser() {
    wchar_t buf[MAX_PATH * 2];
    DWORD n = static_cast<DWORD>(sizeof(buf) / sizeof(buf[0]));
    if (FAILED(AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_EXECUTABLE, L"http", L"open", buf, &n))) return {};
    return buf;
}

}  // namespace

// Addresses go to their protocol's handler (the default browser for http), files to their associated program.
void open_with_desktop(const std::string& target, bool /*is_url*/) { shell_open(widen(target)); }

std::string web_browser_name() {
    const std::wstring exe = default_browser();
    return exe.empty() ? std::string("既定のブラウザ") : narrow(exe);
}

void open_in_web_browser(const std::string& url) {
    const std::wstring exe = default_browser();
    if (!exe.empty()) {
        try {
            spawn_detached({narrow(exe), url});
            return;
        } catch (const ProcessStartError&) {
            // fall through to the shell's handler for the address
        }
    }
    shell_open(widen(url));
}

}  // namespace nordvella
