#include "core/delivery/last_upload.hpp"

#include <filesystem>

#include "core/util/atomic_file.hpp"
#include "core/util/textutil.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

namespace fs = std::filesystem;

void note_upload_succeeded() {
    try {
        std::error_code ec;
        if (!fs::is_directory(fs::path(LAST_UPLOAD_PATH).parent_path(), ec)) return;
        write_file_atomically(LAST_UPLOAD_PATH, to_iso(now_local()) + "\n");
    } catch (...) {
        // Only a note for the person; the delivery it describes went through.
    }
}

std::optional<std::string> last_upload_time() {
    try {
        std::error_code ec;
        // A time stamp is a few dozen bytes; anything larger is not ours.
        if (!fs::is_regular_file(LAST_UPLOAD_PATH, ec) || fs::file_size(LAST_UPLOAD_PATH, ec) > 64) return std::nullopt;
        const std::string text = trim(read_file(LAST_UPLOAD_PATH));
        if (!try_parse_iso(text)) return std::nullopt;
        return text;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace nordvella
