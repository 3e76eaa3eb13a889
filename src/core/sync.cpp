#include "core/sync.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/logging.hpp"
#include "core/textutil.hpp"
#include "core/unicode.hpp"
#include "platform/process.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

const char* const RCLONE = "rclone";
// A records copy still on its way; not a ".db" name, so downloads of the records skip it.
const char* const RECORDS_PARTIAL_SUFFIX = ".partial";
const char* const RCLONE_NOT_FOUND = "rclone が見つかりません。rclone をインストールしてください。";

Logger sync_log() { return get_logger("src.sync"); }

// Paths are UTF-8 text throughout the program; char8_t keeps Windows from reading them in its ANSI code page.

std::string _practice_result(const std::string& remote, const std::string& remote_path) {
    return "DRYRUN://" + (remote.empty() ? std::string("no-remote") : remote) + "/" + remote_path;
}

void _require_rclone() {
    if (!rclone_available()) throw RcloneNotFound(RCLONE_NOT_FOUND);
}

// One rclone command line. Options normally come where rclone's usage puts them; when a path or remote
// begins with "-" (a remote may be named "-x") rclone would read it as an option, so then every option goes
// first and "--" marks the rest as plain arguments.
std::vector<std::string> _rclone_argv(const std::string& command, const std::vector<std::string>& lead_options,
                                      const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& trail_options = {}) {
    std::vector<std::string> argv{RCLONE, command};
    argv.insert(argv.end(), lead_options.begin(), lead_options.end());
    const bool needs_marker =
        std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return starts_with(a, "-"); });
    if (needs_marker) {
        argv.insert(argv.end(), trail_options.begin(), trail_options.end());
        argv.push_back("--");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
    } else {
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.insert(argv.end(), trail_options.begin(), trail_options.end());
    }
    return argv;
}

// Runs the command to its end, or until its time is up; a non-zero exit status or the time limit becomes RcloneError.
ProcessResult _run_rclone(const std::vector<std::string>& argv) {
    ProcessResult r = run_process(argv, RCLONE_TIMEOUT_SEC);
    if (r.timed_out) {
        sync_log()->warn("rclone {} が時間内に終わらないため中断しました", argv.size() > 1 ? argv[1] : std::string());
        throw RcloneError(argv, r.exit_code, std::move(r.out), std::move(r.err) + "\n(時間切れで中断しました)");
    }
    if (r.exit_code != 0) throw RcloneError(argv, r.exit_code, std::move(r.out), std::move(r.err));
    return r;
}

// The ".db" entries of dest_dir, sorted by name (byte order of UTF-8 is code-point order).
std::vector<std::string> _local_records(const std::string& dest_dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(u8path(dest_dir))) {
        std::string name = path_text(entry.path().filename());
        if (ends_with(name, ".db")) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names) paths.push_back(path_text(u8path(dest_dir) / u8path(name)));
    return paths;
}

// Files (not folders) in an lsjson listing; blank output is an empty listing.
int _count_listed_files(const std::string& listing) {
    const std::string text = trim(listing);
    if (text.empty()) return 0;
    const auto doc = nlohmann::json::parse(text);
    if (!doc.is_array()) throw Error("lsjson の出力が配列ではありません");
    int count = 0;
    for (const auto& entry : doc) {
        if (!entry.is_object()) throw Error("lsjson の項目がオブジェクトではありません");
        const auto it = entry.find("IsDir");
        if (it == entry.end() || it->is_null() || (it->is_boolean() && !it->get<bool>())) ++count;
    }
    return count;
}

}  // namespace

RcloneError::RcloneError(std::vector<std::string> argv, int returncode, std::string out, std::string err)
    : Error(fmt::format("rclone {} が失敗しました (returncode={})", argv.size() > 1 ? argv[1] : std::string(),
                        returncode)),
      argv_(std::move(argv)),
      returncode_(returncode),
      out_(std::move(out)),
      err_(std::move(err)) {}

std::string safe_user_id(const std::string& user_id) {
    std::string out;
    for (size_t i = 0; i < user_id.size();) {
        const DecodedChar ch = decode_utf8_at(user_id, i);
        if (ch.length == 0) {  // a stray byte is no character at all
            out += '_';
            ++i;
            continue;
        }
        if (ch.cp == U'-' || ch.cp == U'_' || is_letter_or_number(ch.cp)) out.append(user_id, i, ch.length);
        else out += '_';
        i += ch.length;
    }
    return out.empty() ? "user" : out;
}

bool rclone_available() { return find_executable(RCLONE).has_value(); }

std::string upload_file(const std::string& local_path, const std::string& remote, const std::string& remote_dir,
                        bool dry_run) {
    auto log = sync_log();
    const std::string remote_path = remote_dir + "/" + path_text(u8path(local_path).filename());
    if (dry_run || remote.empty()) {
        std::string result = _practice_result(remote, remote_path);
        log->info("[sync] dry_run upload: {} -> {}", local_path, result);
        return result;
    }
    _require_rclone();
    const std::string destination = remote + ":" + remote_path;
    log->info("[sync] rclone copyto: {} -> {}", local_path, destination);
    try {
        _run_rclone(_rclone_argv("copyto", {}, {local_path, destination}));
    } catch (const RcloneError& e) {
        log->error("[sync] rclone copyto failed: returncode={}\nstdout={}\nstderr={}", e.returncode(), e.out(),
                   e.err());
        throw;
    }
    log->info("[sync] upload succeeded: {}", destination);
    return destination;
}

std::string upload_records(const std::string& local_db, const std::string& remote, const std::string& remote_dir,
                           const std::string& user_id, bool dry_run) {
    auto log = sync_log();
    const std::string remote_path = remote_dir + "/records/" + safe_user_id(user_id) + ".db";
    // Practice mode answers before the file is looked at.
    if (dry_run || remote.empty()) {
        std::string result = _practice_result(remote, remote_path);
        log->info("[sync] dry_run upload_records: {} -> {}", local_db, result);
        return result;
    }
    std::error_code ec;
    if (!fs::exists(u8path(local_db), ec)) {
        log->warn("[sync] upload_records: DBが存在しません: {}", local_db);
        return {};
    }
    _require_rclone();
    const std::string destination = remote + ":" + remote_path;
    log->info("[sync] rclone copyto(records): {} -> {}", local_db, destination);
    // The capture tick, the keep-alive, leaving and shutdown all copy the same file to the same place. Two rclone
    // copies racing on one destination can fail, and rclone removes a destination whose copy failed, which would
    // leave no records copy at all; so this process sends one records copy at a time.
    static std::mutex one_copy_at_a_time;
    std::lock_guard lock(one_copy_at_a_time);
    // rclone writes a file on a shared folder in place, so a copy cut off (time limit, quit) would leave a torn
    // file where the last whole copy was. The copy goes to a name that readers of the records skip, and only a
    // whole one takes the place of the last copy.
    const std::string partial = destination + RECORDS_PARTIAL_SUFFIX;
    try {
        _run_rclone(_rclone_argv("copyto", {}, {local_db, partial}));
        _run_rclone(_rclone_argv("moveto", {}, {partial, destination}));
    } catch (const RcloneError& e) {
        log->error("[sync] upload_records failed: {}\n{}", e.returncode(), e.err());
        throw;
    }
    return destination;
}

std::vector<std::string> download_records(const std::string& remote, const std::string& remote_dir,
                                          const std::string& dest_dir, bool dry_run) {
    auto log = sync_log();
    fs::create_directories(u8path(dest_dir));
    if (dry_run || remote.empty()) {
        log->info("[sync] dry_run download_records: ローカルの records のみ使用");
        return _local_records(dest_dir);
    }
    if (!rclone_available()) {
        log->warn("[sync] download_records: rclone 無し。ローカルの records のみ使用");
        return _local_records(dest_dir);
    }
    const std::string source = remote + ":" + remote_dir + "/records";
    log->info("[sync] rclone copy(records): {} -> {}", source, dest_dir);
    try {
        // The pattern reaches rclone as it is: no shell expands it.
        _run_rclone(_rclone_argv("copy", {}, {source, dest_dir}, {"--include", "*.db"}));
    } catch (const RcloneError& e) {
        log->error("[sync] download_records failed: {}\n{}", e.returncode(), e.err());
    } catch (const ProcessStartError& e) {
        // rclone vanished between the look-up and the start: the local copies still serve.
        log->error("[sync] download_records failed: {}", e.what());
    }
    return _local_records(dest_dir);
}

int purge_remote_old(const std::string& remote, const std::string& remote_dir, int64_t retention_days,
                     bool dry_run) {
    auto log = sync_log();
    if (dry_run) {
        log->info("[sync] dry_run purge_remote_old: remote={}/{}, retention_days={}", remote, remote_dir,
                  retention_days);
        return 0;
    }
    if (remote.empty()) {
        log->warn("[sync] purge_remote_old: remote が未設定のためスキップ");
        return 0;
    }
    if (!rclone_available()) {
        log->error("[sync] purge_remote_old: rclone が見つかりません");
        return 0;
    }
    try {
        const std::string target = remote + ":" + remote_dir;
        const std::string age = fmt::format("{}d", retention_days);
        int count = 0;
        try {
            const ProcessResult listing =
                _run_rclone(_rclone_argv("lsjson", {"--recursive", "--min-age", age}, {target}));
            count = _count_listed_files(listing.out);
        } catch (const std::exception& e) {
            // Without a count the purge still runs; only the figure in the log is lost.
            log->warn("[sync] purge_remote_old: ファイル数取得に失敗 - {}", e.what());
            count = 0;
        }
        log->info("[sync] rclone delete --min-age {} {} (対象約 {} 件)", age, target, count);
        try {
            _run_rclone(_rclone_argv("delete", {"--min-age", age}, {target}));
        } catch (const RcloneError& e) {
            log->error("[sync] rclone delete failed: returncode={}\nstdout={}\nstderr={}", e.returncode(), e.out(),
                       e.err());
            return 0;
        }
        log->info("[sync] purge_remote_old: {} 件削除完了", count);
        return count;
    } catch (const std::exception& e) {
        log->error("[sync] purge_remote_old: 予期しないエラー - {}", e.what());
        return 0;
    }
}

}  // namespace nordvella
