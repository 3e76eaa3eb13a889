// Remote transfer through rclone (placeholder until the transfer lands).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nordvella {

std::string upload_records(const std::string& local_db, const std::string& remote, const std::string& remote_dir,
                           const std::string& user_id, bool dry_run);
int purge_remote_old(const std::string& remote, const std::string& remote_dir, int64_t retention_days, bool dry_run);

}  // namespace nordvella
