#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/instance_lock.hpp"
#include "platform/windows/wide.hpp"

namespace nordvella {

struct InstanceLock::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() {
    // Closing the handle releases the lock; Windows also releases it when the process ends.
    if (impl_ && impl_->file != INVALID_HANDLE_VALUE) CloseHandle(impl_->file);
}

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::string& path) {
    // Not inherited by children (no SECURITY_ATTRIBUTES with bInheritHandle).
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW failed: " + std::to_string(GetLastError()));
    OVERLAPPED ov{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return nullptr;
        throw std::runtime_error("LockFileEx failed: " + std::to_string(err));
    }
    auto impl = std::make_unique<Impl>();
    impl->file = h;
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(impl)));
}

}  // namespace nordvella
