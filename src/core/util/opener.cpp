#include "core/util/opener.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "platform/opener.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

// Absolute against the working directory, links resolved as far as the path exists.
std::string resolve_local(const std::string& target) {
    return path_text(fs::weakly_canonical(fs::absolute(u8path(target))));
}

bool uri_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string file_uri(const std::string& absolute_path) {
    std::string path = absolute_path;
    for (auto& c : path)
        if (c == '\\') c = '/';
    // A drive path ("C:/x") gets the leading slash of the URI's empty host part.
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    std::string out = "file://";
    for (size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (uri_safe(c) || (c == ':' && i == 2)) out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

void open_path(const std::string& target) {
    auto log = get_logger("nordvella.opener");
    try {
        const bool is_url = target.find("://") != std::string::npos;
        const std::string resolved = is_url ? target : resolve_local(target);
        try {
            open_with_desktop(resolved, is_url);
            return;
        } catch (const std::exception& e) {
            log->warn("ネイティブのオープンに失敗({}); {} にフォールバック", e.what(), web_browser_name());
        }
        open_in_web_browser(is_url ? resolved : file_uri(resolved));
    } catch (...) {
        log_with_details(log, spdlog::level::err, fmt::format("ファイル/URLを開けませんでした: {}", target));
    }
}

}  // namespace nordvella
