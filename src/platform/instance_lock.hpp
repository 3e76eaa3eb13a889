// An exclusive lock on a file that the operating system releases when the process ends in any way (also by a
// crash or kill -9), so a lock can never be left behind.
#pragma once

#include <memory>
#include <string>

namespace nordvella {

class InstanceLock {
public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // Creates `path` when missing (owner-only) and locks it without waiting. Nothing when another process holds
    // the lock; throws std::runtime_error when the file cannot be opened or locked for another reason.
    static std::unique_ptr<InstanceLock> try_acquire(const std::string& path);

private:
    struct Impl;
    explicit InstanceLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace nordvella
