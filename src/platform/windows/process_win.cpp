#include "platform/process.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <cwchar>
#include <memory>
#include <thread>
#include <utility>

#include "platform/windows/wide.hpp"

namespace nordvella {

namespace {

std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::wstring text = n && buf ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return narrow(text);
}

[[noreturn]] void start_failed(const std::string& program, DWORD code) {
    throw ProcessStartError("'" + program + "' を起動できません: " + error_text(code));
}

// A kernel handle closed when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    HANDLE* put() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// One argument in the form that CommandLineToArgvW and the C runtime read back unchanged: quotes around
// it when needed, backslashes doubled only where they precede a quote.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out.push_back(L'"');
        } else {
            out.append(backslashes, L'\\');
            out.push_back(arg[i]);
        }
    }
    out.push_back(L'"');
    return out;
}

std::wstring command_line(const std::vector<std::string>& argv) {
    std::wstring line;
    for (const auto& a : argv) {
        if (!line.empty()) line.push_back(L' ');
        line += quote_argument(widen(a));
    }
    return line;
}

bool ends_with_ci(const std::wstring& s, const std::wstring& suffix) {
    return s.size() >= suffix.size() && _wcsicmp(s.c_str() + s.size() - suffix.size(), suffix.c_str()) == 0;
}

bool is_file(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::wstring> path_extensions() {
    std::vector<std::wstring> exts;
    const DWORD n = GetEnvironmentVariableW(L"PATHEXT", nullptr, 0);
    std::wstring value = L".COM;.EXE;.BAT;.CMD";
    if (n > 0) {
        value.assign(n, L'\0');
        value.resize(GetEnvironmentVariableW(L"PATHEXT", value.data(), n));
    }
    size_t start = 0;
    while (start <= value.size()) {
        size_t semi = value.find(L';', start);
        if (semi == std::wstring::npos) semi = value.size();
        if (semi > start) exts.push_back(value.substr(start, semi - start));
        start = semi + 1;
    }
    return exts;
}

// The name as given when it already carries one of the executable extensions, then with each of them.
std::optional<std::wstring> resolve_in(const std::wstring& base, const std::vector<std::wstring>& exts) {
    for (const auto& e : exts)
        if (ends_with_ci(base, e) && is_file(base)) return base;
    for (const auto& e : exts)
        if (is_file(base + e)) return base + e;
    return std::nullopt;
}

std::optional<std::wstring> find_executable_w(const std::wstring& name) {
    if (name.empty()) return std::nullopt;
    const auto exts = path_extensions();
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return resolve_in(name, exts);
    // Only the directories on PATH: the working directory (the data folder) is no place for programs.
    const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring path(n, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
    size_t start = 0;
    while (start <= path.size()) {
        size_t semi = path.find(L';', start);
        if (semi == std::wstring::npos) semi = path.size();
        std::wstring dir = path.substr(start, semi - start);
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty()) {
            if (dir.back() != L'\\' && dir.back() != L'/') dir.push_back(L'\\');
            if (auto found = resolve_in(dir + name, exts)) return found;
        }
        start = semi + 1;
    }
    return std::nullopt;
}

// The program to hand to CreateProcessW. Batch files are refused: they run through cmd.exe, whose own
// reading of the command line would make the arguments something other than literal text.
std::wstring resolve_program(const std::string& program) {
    if (program.empty()) throw ProcessStartError("起動するプログラムが指定されていません");
    auto found = find_executable_w(widen(program));
    if (!found) start_failed(program, ERROR_FILE_NOT_FOUND);
    if (ends_with_ci(*found, L".bat") || ends_with_ci(*found, L".cmd"))
        throw ProcessStartError("'" + program + "' はバッチファイルのため引数を安全に渡せません");
    return *found;
}

// The null device as an inheritable handle, for the child's standard input.
HANDLE open_null_input() {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw ProcessStartError("NUL: " + error_text(GetLastError()));
    return h;
}

// The child inherits exactly the listed handles, so a child started by another thread at the same time
// never holds our pipes open.
class HandleList {
public:
    explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_ = std::make_unique<char[]>(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
            throw ProcessStartError("InitializeProcThreadAttributeList: " + error_text(GetLastError()));
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD err = GetLastError();
            DeleteProcThreadAttributeList(list_);
            throw ProcessStartError("UpdateProcThreadAttribute: " + error_text(err));
        }
    }
    HandleList(const HandleList&) = delete;
    HandleList& operator=(const HandleList&) = delete;
    ~HandleList() { DeleteProcThreadAttributeList(list_); }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::vector<HANDLE> handles_;
    std::unique_ptr<char[]> buffer_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

void make_pipe(Handle& read_end, Handle& write_end) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    if (!CreatePipe(read_end.put(), write_end.put(), &sa, 0))
        throw ProcessStartError("CreatePipe: " + error_text(GetLastError()));
    // Our end stays with us.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
}

std::string read_all(HANDLE h) {
    std::string data;
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) break;  // broken pipe: the child is done
        data.append(buf, got);
    }
    return data;
}

}  // namespace

namespace {

// The shutdown's deadline for every child, in GetTickCount64 milliseconds; 0 while there is none.
std::atomic<ULONGLONG> g_child_deadline_ms{0};
std::mutex g_children_mu;
std::set<HANDLE> g_children;

}  // namespace

void limit_child_processes(double seconds_from_now) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds_from_now * 1000);
    ULONGLONG current = g_child_deadline_ms.load();
    while ((current == 0 || deadline < current) && !g_child_deadline_ms.compare_exchange_weak(current, deadline)) {
    }
}

void end_child_processes() {
    std::lock_guard lock(g_children_mu);
    for (HANDLE h : g_children) TerminateProcess(h, 1);
}

ProcessResult run_process(const std::vector<std::string>& argv, double timeout_sec) {
    if (argv.empty()) throw ProcessStartError("起動するプログラムが指定されていません");
    const std::wstring program = resolve_program(argv[0]);
    std::wstring cmd = command_line(argv);

    Handle out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);
    Handle null_in(open_null_input());
    HandleList inherit({null_in.get(), out_w.get(), err_w.get()});

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.get();
    si.StartupInfo.hStdOutput = out_w.get();
    si.StartupInfo.hStdError = err_w.get();
    si.lpAttributeList = inherit.get();
    PROCESS_INFORMATION pi{};
    // No console window flashes up for a command-line tool started from the desktop program.
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE,
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW, nullptr, nullptr, &si.StartupInfo, &pi))
        start_failed(argv[0], GetLastError());
    Handle process(pi.hProcess), thread(pi.hThread);
    out_w.reset();
    err_w.reset();
    null_in.reset();

    {
        std::lock_guard lock(g_children_mu);
        g_children.insert(process.get());
    }
    // Both streams are read at the same time so that a full pipe never stalls the child.
    std::string out_bytes, err_bytes;
    std::thread err_reader([&] { err_bytes = read_all(err_r.get()); });
    std::thread out_reader([&] { out_bytes = read_all(out_r.get()); });

    const ULONGLONG own_deadline =
        timeout_sec > 0 ? GetTickCount64() + static_cast<ULONGLONG>(timeout_sec * 1000) : ~0ULL;
    bool timed_out = false;
    while (WaitForSingleObject(process.get(), 200) == WAIT_TIMEOUT) {
        const ULONGLONG shared = g_child_deadline_ms.load();
        const ULONGLONG deadline = shared ? std::min(own_deadline, shared) : own_deadline;
        if (GetTickCount64() >= deadline) {
            timed_out = true;
            TerminateProcess(process.get(), 1);
        }
    }
    out_reader.join();
    err_reader.join();
    {
        std::lock_guard lock(g_children_mu);
        g_children.erase(process.get());
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    ProcessResult result;
    result.exit_code = static_cast<int>(code);
    result.timed_out = timed_out;
    result.out = std::move(out_bytes);
    result.err = std::move(err_bytes);
    return result;
}

int64_t spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) throw ProcessStartError("起動するプログラムが指定されていません");
    const std::wstring program = resolve_program(argv[0]);
    std::wstring cmd = command_line(argv);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
        start_failed(argv[0], GetLastError());
    // Closing our handles is all the reaping Windows needs.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int64_t>(pi.dwProcessId);
}

std::optional<std::string> find_executable(const std::string& name) {
    auto found = find_executable_w(widen(name));
    if (!found) return std::nullopt;
    return narrow(*found);
}

}  // namespace nordvella
