#include "core/delivery/remote_check.hpp"

#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/config/config.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "core/util/utf8.hpp"
#include "platform/process.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

Logger log() { return get_logger("src.sync"); }

// The last non-empty line rclone wrote, bounded: enough to tell a wrong remote from a refused login.
std::string last_line(const std::string& text) {
    std::string line;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string part = trim(std::string_view(text).substr(start, end - start));
        if (!part.empty()) line = part;
        start = end + 1;
    }
    if (line.size() > 300) line = utf8_lenient(line.substr(0, 300)) + "…";
    return line;
}

std::string random_tag() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

// How long the clean-up after a copy that ran out of time may take.
constexpr double CLEANUP_LIMIT_SEC = 10;

// Removes the local probe file however the test ends.
struct LocalProbe {
    fs::path path;
    ~LocalProbe() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

}  // namespace

RemoteCheckResult check_remote(const std::string& remote, const std::string& remote_dir, std::chrono::seconds limit) {
    if (remote.empty()) return {false, "リモート名（drive_remote）が未設定です"};
    Config values;
    values.drive_remote = remote;
    values.drive_dir = remote_dir;
    for (const char* field : {"drive_remote", "drive_dir"})
        if (auto message = check_field(field, values)) return {false, *message};
    if (!find_executable("rclone")) return {false, "rclone が見つかりません。rclone をインストールしてください。"};

    const std::string name = ".nordvella-check-" + random_tag() + ".txt";
    const std::string target = remote + ":" + remote_dir + "/" + name;
    const std::string where = remote + ":" + remote_dir;
    try {
        LocalProbe probe{fs::temp_directory_path() / name};
        write_file_atomically(probe.path.string(), "nordvella connection test\n");
        const auto started = std::chrono::steady_clock::now();
        auto remaining = [&] {
            const double left =
                std::chrono::duration<double>(limit - (std::chrono::steady_clock::now() - started)).count();
            return std::max(left, 1.0);
        };
        // "--" keeps a remote named "-x" from being read as an option.
        const std::vector<std::string> copy{"rclone", "copyto", "--retries",         "1",   "--low-level-retries",
                                            "1",      "--",     probe.path.string(), target};
        const std::vector<std::string> remove{"rclone", "deletefile", "--retries", "1", "--low-level-retries",
                                              "1",      "--",         target};
        ProcessResult r = run_process(copy, remaining());
        if (r.timed_out) {
            // The copy may have arrived before rclone was stopped: one short try to take it away again.
            if (const ProcessResult gone = run_process(remove, CLEANUP_LIMIT_SEC);
                gone.timed_out || gone.exit_code != 0)
                log()->warn("接続テストのファイルが残っている可能性があります: {}", target);
            return {false, fmt::format("接続テスト失敗: {} への書き込みが時間内に終わりません", where)};
        }
        if (r.exit_code != 0)
            return {false,
                    fmt::format("接続テスト失敗: {} に書き込めません: {}", where, last_line(utf8_lenient(r.err)))};
        r = run_process(remove, remaining());
        if (r.timed_out || r.exit_code != 0) {
            log()->warn("接続テストのファイルを削除できませんでした: {}", target);
            return {false, fmt::format("接続テスト失敗: {} に書き込めましたが削除できません: {}", where,
                                       r.timed_out ? std::string("時間切れ") : last_line(utf8_lenient(r.err)))};
        }
    } catch (const std::exception& e) {
        return {false, fmt::format("接続テスト失敗: {}", e.what())};
    }
    log()->info("接続テスト成功: {}", where);
    return {true, fmt::format("接続テスト成功: {} に書き込みと削除ができました", where)};
}

}  // namespace nordvella
