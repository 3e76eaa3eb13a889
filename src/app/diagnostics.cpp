#include "app/diagnostics.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "core/alerts/mail.hpp"
#include "core/capture/capture.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/delivery/remote_check.hpp"
#include "core/delivery/sync.hpp"
#include "core/reports/dashboard.hpp"
#include "core/reports/report.hpp"
#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "platform/idle.hpp"
#include "platform/process.hpp"
#include "platform/screens.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

Logger log() { return get_logger("nordvella.app"); }

const char* const OK = "✅";
const char* const CAPTURE_INSTALL_HINT =
    "読み込めません。画面撮影に必要なコンポーネント(X11/XRandR ライブラリ。macOS は画面収録の許可)を導入してください";
const char* const WARN = "⚠️ ";

// Columns a text takes on a fixed-width console (East Asian wide characters take two).
size_t display_width(std::string_view s) {
    size_t cols = 0;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        cols += n >= 3 ? 2 : 1;
        i += n;
    }
    return cols;
}

bool folder_writable(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) return false;
    std::random_device rd;
    const fs::path probe = fs::path(dir) / fmt::format(".nordvella-write-test-{}", rd());
    {
        std::ofstream out(probe, std::ios::binary);
        if (!out) return false;
        out << "ok";
        if (!out.good()) return false;
    }
    fs::remove(probe, ec);
    return true;
}

bool smtp_ready(const Config& cfg) {
    return !cfg.smtp_host.empty() && !cfg.smtp_user.empty() && !cfg.smtp_pass.empty() && !cfg.alert_email.empty();
}

}  // namespace

void run_check(const Config& cfg) {
    std::ostream& out = std::cout;
    out << "==== Nordvella セットアップ確認 ====\n";
    out << OK << " user_id          : " << cfg.user_id << "\n";
    out << (cfg.dry_run ? WARN : OK) << " dry_run          : " << py_bool(cfg.dry_run) << "  "
        << (cfg.dry_run ? "(安全モード。本番は false に)" : "(本番送信ON)") << "\n";
    if (!cfg.api_token.empty()) {
        // One read of the state under a time limit: the address, the network and the device token in one go.
        const std::string base = cfg.api_base.empty() ? DEFAULT_API_BASE : cfg.api_base;
        const CloudClient::ServiceCheck service = CloudClient::check_service(base, cfg.api_token);
        out << (service.reach == CloudClient::Reach::reachable ? OK : WARN) << " サービス接続     : " << base << " ("
            << (service.reach == CloudClient::Reach::reachable ? std::string("接続できます")
                : service.reach == CloudClient::Reach::token_refused
                    ? "端末トークンが拒否されました - " + service.detail
                    : "接続できません - " + service.detail)
            << ")\n";
    }
    const auto rclone = find_executable("rclone");
    out << (rclone ? OK : WARN) << " rclone           : " << (rclone ? *rclone : "未インストール (INSTALL.md §1)")
        << "\n";
    out << (cfg.drive_remote.empty() ? WARN : OK)
        << " drive_remote     : " << (cfg.drive_remote.empty() ? "未設定 (例: gdrive)" : cfg.drive_remote) << "\n";
    if (!cfg.drive_remote.empty() && rclone) {
        // A real write and delete of a small file, as the settings window's 「接続テスト」 does.
        const RemoteCheckResult remote = check_remote(cfg.drive_remote, cfg.drive_dir);
        out << (remote.ok ? OK : WARN) << " 接続テスト       : " << remote.message << "\n";
        if (remote.ok) {
            // Whether this installation's records copy there is its own, or another device's under the same id.
            try {
                const RecordsCopyOwner owner =
                    records_copy_owner(cfg.db_path, cfg.drive_remote, cfg.drive_dir, cfg.user_id);
                out << (owner.conflict.empty() ? OK : WARN) << " 記録コピー       : "
                    << (!owner.conflict.empty() ? owner.conflict
                        : !owner.present ? "まだありません (この端末 " + short_device_id(owner.own_id) + ")"
                        : owner.id       ? "この端末 (" + short_device_id(owner.own_id) + ") のものです"
                                         : "端末IDのない以前のコピーです。次の送信でこの端末 (" +
                                         short_device_id(owner.own_id) + ") が引き継ぎます")
                    << "\n";
            } catch (const std::exception& e) {
                out << WARN << " 記録コピー       : 確認できません (" << e.what() << ")\n";
            }
        }
    }
    const bool writable = folder_writable(cfg.screenshot_dir);
    out << (writable ? OK : WARN) << " screenshot_dir   : " << cfg.screenshot_dir << " ("
        << (writable ? "書込可" : "書込不可") << ")\n";
    const bool smtp = smtp_ready(cfg);
    out << (smtp ? OK : WARN) << " SMTP/アラート     : " << (smtp ? "設定済み" : "未設定 (host/user/pass/alert_email)")
        << "\n";
    std::string capture_problem;
    const bool capture = screen_capture_available(&capture_problem);
    std::string label = " " + capture_facility_name() + "(画面撮影)";
    while (display_width(label) < 18) label += ' ';
    out << (capture ? OK : WARN) << label << ": "
        << (capture                   ? std::string("OK")
            : capture_problem.empty() ? std::string(CAPTURE_INSTALL_HINT)
                                      : capture_problem)
        << "\n";
    const std::string idle = platform_idle_name();
    out << (idle.empty() ? WARN : OK) << " 無操作時間       : "
        << (idle.empty() ? std::string("取得できません (ハートビートは無操作時間なしで送ります)") : idle) << "\n";
    const std::string lock = platform_screen_lock_name();
    out << (lock.empty() ? WARN : OK) << " 画面ロック       : "
        << (lock.empty() ? std::string("取得できません (画面ロックでは退席になりません)") : lock) << "\n";
    // Punches the service refused for good wait for someone to look at them; a queue without any says nothing.
    try {
        if (const int64_t refused = CloudClient::refused_punches_in(DEFAULT_CLOUD_QUEUE_PATH); refused > 0)
            out << WARN << " 拒否された打刻   : " << refused << " 件 (" << DEFAULT_CLOUD_QUEUE_PATH
                << " の refused に保管。サーバーが受理しないため送信をやめました)\n";
    } catch (const std::exception& e) {
        out << WARN << " 送信キュー       : " << DEFAULT_CLOUD_QUEUE_PATH << " を読めません (" << e.what() << ")\n";
    }
    const std::vector<std::string> locked = locked_fields();
    std::string locked_text;
    for (const auto& f : locked) locked_text += (locked_text.empty() ? "" : ", ") + f;
    out << OK << " 組織で固定       : " << (locked.empty() ? std::string("なし") : locked_text) << " ("
        << system_config_path() << ")\n";
    out << "\n本番運用の前に：①rclone接続 ②SMTP設定 ③dry_run=false ④スタッフ同意 を済ませてください。" << std::endl;
}

int run_test_email(const Config& cfg) {
    if (!smtp_ready(cfg)) {
        std::cout
            << "⚠️  SMTP設定が不足しています(smtp_host/smtp_user/smtp_pass/alert_email)。config.json "
               "を確認してください。"
            << std::endl;
        return 1;
    }
    std::cout << "テストメールを " << cfg.alert_email << " 宛に送信します..." << std::endl;
    const bool sent =
        send_email("[Nordvella] テストメール",
                   "これは Nordvella の SMTP 設定確認用テストメールです。届いていれば設定は成功です。", cfg, false);
    if (sent) {
        std::cout << "✅ 送信処理に成功しました。受信箱を確認してください。" << std::endl;
        return 0;
    }
    std::cout << "⚠️  送信に失敗しました。ログとSMTP設定を確認してください。" << std::endl;
    return 1;
}

int do_selftest(Config& cfg, Storage& storage) {
    cfg.dry_run = true;
    const DateTime now = now_local();
    const std::string today = date_str(now);

    const int deleted = storage.purge_old(cfg.retention_days);
    log()->info("SELFTEST: purge_old OK (deleted={}, retention_days={})", deleted, cfg.retention_days);

    log()->info("SELFTEST: start_session");
    const int64_t session_id = storage.start_session(cfg.user_id, now);

    std::vector<ImagePtr> images;
    try {
        images = capture_screens();
        log()->info("SELFTEST: capture_screens OK ({} monitors)", images.size());
    } catch (const CaptureError& e) {
        log()->warn("SELFTEST: capture_screens failed ({}); using synthetic image", e.what());
        auto white = std::make_shared<Image>(800, 600, 3);
        std::fill(white->pixels.begin(), white->pixels.end(), uint8_t{255});
        images = {white};
    }
    for (size_t i = 0; i < images.size(); ++i) {
        const int monitor = static_cast<int>(i);
        const std::string path = save_capture(encode_shot(images[i], cfg.blur_enabled, cfg.blur_strength),
                                              cfg.screenshot_dir, cfg.user_id, now, monitor);
        const std::string drive = upload_file(path, cfg.drive_remote, person_folder(cfg.drive_dir, cfg.user_id), true);
        storage.add_screenshot(session_id, now, path, drive, monitor);
        log()->info("SELFTEST: screenshot saved -> {} (drive: {})", path, drive);
    }

    storage.end_session(session_id, now);
    log()->info("SELFTEST: end_session");

    const auto sessions = storage.get_sessions(today);
    const auto shots = storage.get_screenshots(today);
    const fs::path base = fs::path("data") / "_selftest";
    const std::string report_dir = (base / "reports").string();
    fs::create_directories(report_dir);
    log()->info("SELFTEST: daily report -> {}", generate_daily_report(today, sessions, shots, report_dir));

    const std::string dashboard_dir = (base / "dashboard").string();
    fs::create_directories(dashboard_dir);
    const std::string dash =
        generate_dashboard(storage.summarize_sessions(), dashboard_dir, shots, cfg.no_change_threshold,
                           storage.all_sessions(), cfg.work_start, cfg.work_end, cfg.standard_workday_sec);
    log()->info("SELFTEST: dashboard -> {}", dash);

    std::cout << "SELFTEST OK" << std::endl;
    return 0;
}

}  // namespace nordvella
