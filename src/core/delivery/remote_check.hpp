// The connection test of the shared folder: a small file written into it through rclone and deleted again, within a
// time limit. Used by the settings window's 「接続テスト」 and by --check.
#pragma once

#include <chrono>
#include <string>

namespace nordvella {

// How long the whole test may take by default (both rclone commands together).
inline constexpr std::chrono::seconds REMOTE_CHECK_LIMIT{30};

struct RemoteCheckResult {
    bool ok = false;
    // One line for the person: what was tried and, on failure, why (rclone's last line of complaint).
    std::string message;
};

// Copies a small file to "<remote>:<remote_dir>/.nordvella-check-<random>.txt" and deletes it. Never throws: a
// missing remote, a refused value, missing rclone, a failing or overrunning command all give ok == false. Blocks
// for up to `limit`; call it off the user-interface thread.
RemoteCheckResult check_remote(const std::string& remote, const std::string& remote_dir,
                               std::chrono::seconds limit = REMOTE_CHECK_LIMIT);

}  // namespace nordvella
