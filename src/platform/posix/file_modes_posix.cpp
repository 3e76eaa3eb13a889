#include <sys/stat.h>

#include <atomic>
#include <mutex>

#include "platform/system.hpp"

namespace nordvella {

namespace {
// The mask the program was started with; -1 until restrict_new_files.
std::atomic<int> user_mask{-1};
}  // namespace

void restrict_new_files() {
    const mode_t old = ::umask(077);
    int expected = -1;
    // A second call must not take 077 for the user's own mask.
    if (!user_mask.compare_exchange_strong(expected, static_cast<int>(old))) ::umask(077);
}

bool make_owner_only(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return false;
    const mode_t wanted = st.st_mode & (S_ISDIR(st.st_mode) ? 0700 : 0600);
    if ((st.st_mode & 07777) == wanted) return false;
    return ::chmod(path.c_str(), wanted) == 0;
}

std::mutex& file_mask_mutex() {
    static std::mutex mu;
    return mu;
}

ScopedUserFileMask::ScopedUserFileMask() : lock_(file_mask_mutex()) {
    const int mask = user_mask.load();
    if (mask >= 0) saved_ = static_cast<int>(::umask(static_cast<mode_t>(mask)));
}

ScopedUserFileMask::~ScopedUserFileMask() {
    if (saved_ >= 0) ::umask(static_cast<mode_t>(saved_));
}

}  // namespace nordvella
