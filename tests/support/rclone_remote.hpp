// The real rclone with remotes that live in a temporary folder: the test's own rclone configuration file,
// with RCLONE_CONFIG pointing at it while the object lives, so the user's configuration is never read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace nordvella::test {

class LocalRcloneRemote {
public:
    // One remote per name, each an alias of its own empty local folder.
    explicit LocalRcloneRemote(const std::vector<std::string>& names = {"testremote"});
    // The local folder behind the remote: "<name>:a/b" is root(name) / "a/b".
    fs::path root(const std::string& name = "testremote") const;
    fs::path config_path() const { return dir_ / "rclone.conf"; }

private:
    TempDir dir_;
    std::map<std::string, fs::path> roots_;
    std::unique_ptr<ScopedEnv> config_env_;
};

}  // namespace nordvella::test
