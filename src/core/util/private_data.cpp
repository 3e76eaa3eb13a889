#include "core/util/private_data.hpp"

#include <filesystem>
#include <vector>

#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "platform/system.hpp"

namespace nordvella {

namespace fs = std::filesystem;

void make_data_private(const std::string& dir) {
    try {
        std::error_code ec;
        const fs::path root = u8path(dir);
        if (!fs::is_directory(root, ec)) return;
        std::vector<fs::path> entries{root};
        for (const fs::path& folder : {root, root / "logs"}) {
            if (folder != root && !fs::is_directory(fs::symlink_status(folder, ec))) continue;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                entries.push_back(it->path());
        }
        for (const auto& p : entries)
            if (make_owner_only(path_text(p)))
                get_logger("nordvella.app")->info("データの権限を所有者のみに変更しました: {}", path_text(p));
    } catch (...) {
        log_with_details(get_logger("nordvella.app"), spdlog::level::warn,
                         "データフォルダの権限を確認できませんでした");
    }
}

}  // namespace nordvella
