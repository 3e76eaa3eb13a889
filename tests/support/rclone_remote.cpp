#include "support/rclone_remote.hpp"

namespace nordvella::test {

LocalRcloneRemote::LocalRcloneRemote(const std::vector<std::string>& names) {
    std::string conf;
    int n = 0;
    for (const auto& name : names) {
        const fs::path root = dir_ / ("remote" + std::to_string(n++));
        fs::create_directories(root);
        roots_[name] = root;
        // An alias gives the remote a fixed root, independent of the working directory.
        conf += "[" + name + "]\ntype = alias\nremote = " + root.string() + "\n\n";
    }
    write_text(config_path(), conf);
    config_env_ = std::make_unique<ScopedEnv>("RCLONE_CONFIG", config_path().string());
}

fs::path LocalRcloneRemote::root(const std::string& name) const { return roots_.at(name); }

}  // namespace nordvella::test
