#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/instance_lock.hpp"

namespace nordvella {

struct InstanceLock::Impl {
    int fd = -1;
};

InstanceLock::InstanceLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceLock::~InstanceLock() {
    // Closing the descriptor releases the lock; the file itself stays (removing it would race a new start).
    if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::string& path) {
    // Close-on-exec: a child such as rclone must not keep the lock alive after we are gone.
    int fd = -1;
    do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error(std::generic_category().message(errno));
    // flock belongs to the open file, not to the process, so no other descriptor of ours can drop it by accident.
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw std::runtime_error(std::generic_category().message(err));
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    return std::unique_ptr<InstanceLock>(new InstanceLock(std::move(impl)));
}

}  // namespace nordvella
