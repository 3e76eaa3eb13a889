#include "app/app.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "app/console.hpp"
#include "app/diagnostics.hpp"
#include "app/workers.hpp"
#include "core/alerts/mail.hpp"
#include "core/config/autostart.hpp"
#include "core/config/brand.hpp"
#include "core/config/config.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/delivery/sync.hpp"
#include "core/records/storage.hpp"
#include "core/reports/aggregate.hpp"
#include "core/reports/manual.hpp"
#include "core/reports/worktime.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "core/util/opener.hpp"
#include "core/util/private_data.hpp"
#include "core/util/textutil.hpp"
#include "platform/instance_lock.hpp"
#include "platform/process.hpp"
#include "platform/quit_signals.hpp"
#include "platform/system.hpp"
#include "session/application.hpp"
#include "session/idle_watch.hpp"
#include "ui/ui.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

// Seconds that the final delivery at quit (away punch, queue flush, records copy) may take in all; what is not
// sent by then stays queued for the next start.
constexpr double SHUTDOWN_BUDGET_SEC = 10;

// The lock file in the data folder that one run of a working folder holds.
constexpr const char* INSTANCE_LOCK_NAME = "nordvella.lock";

// A start-up step that failed, described as a sentence that names the file concerned.
class StartupFailure : public Error {
public:
    using Error::Error;
};

Logger log() { return get_logger("nordvella.app"); }

struct Options {
    bool help = false;
    bool manual = false;
    bool check = false;
    bool test_email = false;
    bool aggregate = false;
    std::optional<std::vector<std::string>> export_csv;  // the words after --export-csv, up to the next option
    bool selftest = false;
    bool sync_now = false;
    bool no_tray = false;
    bool tray = false;
};

Options parse_options(const std::vector<std::string>& args) {
    auto has = [&](const char* opt) { return std::find(args.begin(), args.end(), opt) != args.end(); };
    Options o;
    o.help = has("--help");
    o.manual = has("--manual");
    o.check = has("--check");
    o.test_email = has("--test-email");
    o.aggregate = has("--aggregate");
    if (const auto at = std::find(args.begin(), args.end(), "--export-csv"); at != args.end()) {
        auto& words = o.export_csv.emplace();
        for (auto it = at + 1; it != args.end() && !starts_with(*it, "--"); ++it) words.push_back(*it);
    }
    o.selftest = has("--selftest");
    o.sync_now = has("--sync-now");
    o.no_tray = has("--no-tray");
    o.tray = has("--tray");
    return o;
}

// --help: the options as text, one line each.
std::string usage_text() {
    return std::string(
        "使い方: nordvella [オプション]\n"
        "オプションなしで起動すると、フローティングバー(使えなければトレイアイコン、コンソール)で記録します。\n"
        "\n"
        "  --help        このオプション一覧を表示して終了します\n"
        "  --manual      使い方マニュアル(data/manual.html)を書き出して開き、その場所を表示します\n"
        "  --check       設定の確認結果を表示します(共有フォルダへの書き込みテスト、送信できなかった打刻の数、"
        "組織が固定した項目)\n"
        "  --test-email  SMTP の設定でテストメールを送ります(失敗すると終了コード 1)\n"
        "  --aggregate   全員の記録から統合ダッシュボードを作って開きます\n"
        "  --export-csv FROM TO [FILE]  FROM から TO まで(YYYY-MM-DD、両日を含む)の日ごとの稼働時間を CSV "
        "で書き出します(FILE がなければ標準出力。日付が使えなければ終了コード 2)\n"
        "  --selftest    記録の流れを data/_selftest で一度だけ試します(失敗すると終了コード 1)\n"
        "  --sync-now    未送信の記録を送って結果を表示し、終了します(失敗すると終了コード 1)\n"
        "  --no-tray     コンソールで動かします(はじめての設定画面も出ません)。コマンド: s 着席 / e 退席 / q 終了\n"
        "  --tray        バーを出さずトレイアイコンで動かします\n"
        "\n"
        "設定は config.json と環境変数 NORDVELLA_<項目名> で変えられます。詳しくは README と man nordvella を"
        "ご覧ください。\n");
}

// Items still in the send queue, or 0 when the queue cannot be read.
int64_t queued_items(CloudClient& cloud) {
    try {
        return cloud.queue_size();
    } catch (...) {
        return 0;
    }
}

// Sends the backlog of the send queue round after round until it is empty, the service stops taking items or
// the program stops. Runs on its own thread, so that a start with a large backlog is not held up.
void drain_queue(CloudClient& cloud, Event& stop_event) {
    while (!stop_event.is_set()) {
        const int64_t before = cloud.queue_size();
        if (before == 0) return;
        cloud.flush_queue();
        if (cloud.queue_size() >= before) return;  // the rest must wait for the keep-alive's next delivery
    }
}

void frozen_chdir() {
    if (!packaged_mode()) return;
    const fs::path dir = fs::path(home_dir()) / data_dir_name();
    try {
        fs::create_directories(dir);
        fs::current_path(dir);
    } catch (const std::exception& e) {
        throw StartupFailure(fmt::format("データフォルダ {} を用意できませんでした: {}", path_text(dir), e.what()));
    }
}

void setup_logging() {
    setup_console_logging();
    set_log_level(spdlog::level::info);
    try {
        add_file_logging((fs::path("data") / "logs").string());
    } catch (...) {
        log_with_details(get_logger("src.app"), spdlog::level::warn,
                         "ファイルログの初期化に失敗(コンソールのみで継続)");
    }
}

void print_sync_now(const Config& cfg) {
    std::cout << "同期完了: " << cfg.db_path << " -> " << cfg.drive_remote << ":" << cfg.drive_dir
              << "/records/ (dry_run=" << py_bool(cfg.dry_run) << ")" << std::endl;
    if (cfg.dry_run)
        std::cout
            << "⚠️  練習モード(dry_run=true)のため実際には送信されていません。本番化は rclone.conf を置いて "
               "setup を再実行してください。"
            << std::endl;
}

// Refused start: another run holds the lock of this working folder.
class AlreadyRunning : public Error {
public:
    using Error::Error;
};

// Holds the lock of one working folder for the whole run, so that a second start can neither repair the first
// one's open session nor record an overlapping one. `folder` is the data folder that holds the lock file.
std::unique_ptr<InstanceLock> lock_working_folder(const fs::path& folder) {
    const fs::path lock_file = folder / INSTANCE_LOCK_NAME;
    std::unique_ptr<InstanceLock> lock;
    try {
        fs::create_directories(folder);
        lock = InstanceLock::try_acquire(path_text(lock_file));
    } catch (const std::exception& e) {
        throw StartupFailure(
            fmt::format("ロックファイル {} を作成できませんでした: {}", path_text(lock_file), e.what()));
    }
    if (!lock)
        throw AlreadyRunning(fmt::format(
            "{} はこのフォルダですでに起動しています: {}\n同じフォルダでは一つしか起動できません。起動中の {} "
            "をお使いください。",
            product_name(), path_text(fs::absolute(fs::current_path())), product_name()));
    return lock;
}

// --sync-now: the delivery itself, to its end, then the result. Exit status 1 when it failed.
int run_sync_now(Application& rt) {
    std::string failure;
    if (rt.cloud) {
        drain_queue(*rt.cloud, rt.stop_event);
        if (const int64_t left = rt.cloud->queue_size(); left > 0)
            failure = fmt::format("送信できなかった {} 件が送信キューに残っています(次回の起動時に再送します)", left);
        rt.cloud->close();
    } else {
        try {
            rt.storage->checkpoint();
        } catch (...) {
            // the copy is still worth sending
        }
        try {
            upload_records(rt.cfg.db_path, rt.cfg.drive_remote, rt.cfg.drive_dir, rt.cfg.user_id, rt.cfg.dry_run);
        } catch (const RcloneError& e) {
            log_with_details(log(), spdlog::level::err, "records アップロードに失敗");
            failure = e.what() + (trim(e.err()).empty() ? std::string() : "\n" + trim(e.err()));
        } catch (const std::exception& e) {
            log_with_details(log(), spdlog::level::err, "records アップロードに失敗");
            failure = e.what();
        }
    }
    rt.storage->close();
    if (!failure.empty()) {
        std::cout << "同期に失敗しました: " << rt.cfg.db_path << " -> " << rt.cfg.drive_remote << ":"
                  << rt.cfg.drive_dir << "/records/\n"
                  << failure << std::endl;
        return 1;
    }
    print_sync_now(rt.cfg);
    return 0;
}

int run_selftest(Config& cfg) {
    cfg.dry_run = true;
    const fs::path base = fs::path("data") / "_selftest";
    cfg.db_path = (base / "selftest.db").string();
    cfg.screenshot_dir = (base / "screenshots").string();
    try {
        const auto lock = lock_working_folder(base);
        fs::create_directories(cfg.screenshot_dir);
        Storage storage(cfg.db_path);
        return do_selftest(cfg, storage);
    } catch (const AlreadyRunning& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << describe(e) << std::endl;
        return 1;
    }
}

// --export-csv FROM TO [FILE]: the worked time per person and day as CSV, to FILE (written whole or not at all) or
// to standard output. Exit status 2 for words it cannot use, 1 when the records cannot be read or FILE written.
int run_export_csv(const Config& cfg, const std::vector<std::string>& words) {
    if (words.size() < 2 || words.size() > 3) {
        std::cerr << "使い方: --export-csv 開始日 終了日 [ファイル]（日付は YYYY-MM-DD、両日を含みます）" << std::endl;
        return 2;
    }
    for (const std::string& date : {words[0], words[1]})
        if (!is_calendar_date(date)) {
            std::cerr << "日付が正しくありません: " << date << "（YYYY-MM-DD の形で、実在する日付を指定してください）"
                      << std::endl;
            return 2;
        }
    if (words[0] > words[1]) {
        std::cerr << "開始日 " << words[0] << " が終了日 " << words[1] << " より後です" << std::endl;
        return 2;
    }
    try {
        const std::string text = export_csv(cfg, words[0], words[1]);
        if (words.size() == 3) {
            write_file_atomically(words[2], text);
            std::cerr << "CSVを書き出しました: " << words[2] << std::endl;
        } else {
            std::cout << text << std::flush;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "CSVを書き出せませんでした: " << e.what() << std::endl;
        return 1;
    }
}

// The interfaces keep `app` alive for work that is still running when their window has gone.
void run_user_interface(const Options& opt, const std::shared_ptr<Application>& app) {
    bool done = false;
    if (!opt.no_tray && !opt.tray) {
        try {
            run_bar(app);
            done = true;
        } catch (const NotAvailable& e) {
            log()->warn("{} unavailable ({}); falling back to tray.", GUI_TOOLKIT_NAME, e.what());
        } catch (const std::exception& e) {
            log()->error("Bar error ({}); falling back to tray.", e.what());
        }
    }
    if (!done && !opt.no_tray) {
        try {
            run_tray(app);
            done = true;
        } catch (const NotAvailable& e) {
            log()->warn("{} unavailable ({}); falling back to CLI mode.", TRAY_FACILITY_NAME, e.what());
        } catch (const std::exception& e) {
            log()->error("Tray error ({}); falling back to CLI mode.", e.what());
        }
    }
    if (!done) run_cli_loop(app);
}

// The one way the program ends, whichever front end ran and however it was asked to end: the person is set away,
// every lane finishes and is joined, the last punches and the records copy go out or stay queued, all within the
// budget.
void shutdown(Application& rt) {
    rt.stop_event.set();
    // Nothing outside holds the quit beyond its budget: requests, mails and child processes (rclone) end by then, also
    // the ones a lane starts after this line; what was not sent stays in the send queue for the next start.
    limit_child_processes(SHUTDOWN_BUDGET_SEC);
    if (rt.cloud) rt.cloud->limit_requests(SHUTDOWN_BUDGET_SEC);
    limit_mails(SHUTDOWN_BUDGET_SEC);  // an alert mail of a capture tick or of the administrator's merge
    PresenceTexts texts;
    texts.away = "終了時に未退席セッション id={id} を自動クローズしました";
    try {
        rt.presence.leave(LeaveKind::quit, now_local(), texts);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "終了時の自動退席に失敗");
    }
    // The loops end at the stop; what they handed on (a punch after a sleep, a records copy) is delivered below.
    for (Lane* lane : {&rt.lanes.capture, &rt.lanes.keepalive, &rt.lanes.idle, &rt.lanes.aggregator, &rt.lanes.startup,
                       &rt.lanes.poll, &rt.lanes.work})
        lane->close();
    // The last records copy, also when nobody was seated; it joins one still waiting.
    if (!rt.cloud) rt.want_records_copy();
    rt.lanes.punches.close();
    rt.lanes.records.close();
    if (rt.cloud) {
        try {
            rt.cloud->flush_queue();
        } catch (...) {
            rt.cloud->close();
            throw;
        }
        if (const auto left = queued_items(*rt.cloud); left > 0)
            log()->info("未送信 {} 件は送信キューに残し、次回起動時に送ります", left);
        rt.cloud->close();
    }
    // Every lane is joined, so no child can still be running; this is only the last safeguard.
    end_child_processes();
    try {
        rt.storage->close();
    } catch (...) {
    }
    log()->info("Nordvella 終了。");
}

// 0, or 128 plus the number of the signal that asked the program to end (the shell's convention).
int exit_status() {
    const int sig = quit_signal_received();
    return sig ? 128 + sig : 0;
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
    const Options opt = parse_options(args);
    // Only text: no folder, log or lock is made for it.
    if (opt.help) {
        std::cout << usage_text() << std::flush;
        return 0;
    }
    // Before the first file: screenshots, records, the queue and the log are the user's alone.
    restrict_new_files();
    frozen_chdir();
    setup_logging();
    make_data_private();
    if (packaged_mode()) log()->info("アプリモード: データディレクトリ={}", fs::absolute(fs::current_path()).string());

    auto rt = std::make_shared<Application>();
    rt->cfg = load_config();
    Config& cfg = rt->cfg;

    if (opt.manual) {
        // The label only once the page is written.
        const std::string page = open_manual();
        std::cout << "使い方マニュアル: " << page << std::endl;
        return 0;
    }
    if (opt.check) {
        run_check(cfg);
        return 0;
    }
    if (opt.test_email) return run_test_email(cfg);
    if (opt.aggregate) {
        const std::string path = aggregate_to_dashboard(cfg);
        std::cout << "統合ダッシュボード: " << path << std::endl;
        try {
            open_path(path);
        } catch (...) {
            // opening is a courtesy; the page is written
        }
        return 0;
    }
    if (opt.export_csv) return run_export_csv(cfg, *opt.export_csv);
    if (opt.selftest) return run_selftest(cfg);

    // Every run from here on opens the records database.
    const auto instance_lock = lock_working_folder("data");
    // Start at login follows the setting at every normal start.
    apply_autostart_setting(cfg);

    if (!opt.no_tray && cfg.api_token.empty() && cfg.dry_run && cfg.setup_window) {
        try {
            maybe_setup_wizard(cfg, rt->lanes.work);
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "セットアップウィザードでエラー(従来モードで継続)");
        }
    }

    try {
        rt->cloud = make_client(cfg);
    } catch (const StorageError& e) {
        throw StartupFailure(fmt::format("送信キュー {} を開けませんでした: {}", DEFAULT_CLOUD_QUEUE_PATH, e.what()));
    } catch (const std::exception& e) {
        throw StartupFailure(fmt::format("クラウドサービスに接続する準備ができませんでした: {}", e.what()));
    }
    if (rt->cloud) log()->info("クラウドモードで動作: {}", rt->cloud->api_base());

    try {
        rt->storage = std::make_unique<Storage>(cfg.db_path);
    } catch (const std::exception& e) {
        throw StartupFailure(fmt::format("記録データベース {} を開けませんでした: {}", cfg.db_path, e.what()));
    }
    Storage& storage = *rt->storage;

    std::vector<std::string> repaired_ends;
    try {
        const int repaired = storage.repair_unclosed(&repaired_ends);
        if (repaired > 0) log()->warn("前回異常終了とみられるセッションを {} 件修復しました", repaired);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "repair_unclosed failed");
    }
    // The service still counts a repaired session as seated: tell it the person left, before anything reads its
    // state, so the bar does not follow a stale "seated" into a session nobody started.
    if (rt->cloud)
        for (const auto& end : repaired_ends) queue_repaired_away(*rt->cloud, end);

    if (opt.sync_now) return run_sync_now(*rt);

    // From here on a quit signal is only noted; the user interface sees it and the shutdown below runs.
    install_quit_signal_handlers();

    // The start-up delivery and the purge run beside the start: a large backlog or a slow link never holds up the
    // user, and a quit meanwhile still runs the shutdown, which ends their rclone.
    Application& a = *rt;
    if (a.cloud) {
        a.lanes.startup.post([&a] {
            try {
                drain_queue(*a.cloud, a.stop_event);
            } catch (...) {
                log_with_details(log(), spdlog::level::err, "起動時の送信キューの再送に失敗");
            }
        });
    } else {
        a.want_records_copy();
    }
    a.lanes.startup.post([&a] {
        if (!a.stop_event.is_set()) run_purge(a.cfg, *a.storage, &a.stop_event);
    });

    if (rt->cloud) {
        const bool enabled = screenshots_enabled_from_state(rt->cloud->get_state());
        rt->status.set_screenshots_enabled(enabled);
        log()->info("記録モード: 自動スクリーンショット {}", enabled ? "ON" : "OFF(打刻+活動状況のみ)");
    }

    a.lanes.capture.post([&a] { run_background(a); });
    a.lanes.keepalive.post([&a] { run_keepalive(a); });
    a.lanes.idle.post([&a] { run_idle_watch(a); });
    if (is_admin(cfg)) a.lanes.aggregator.post([&a] { run_aggregator(a.cfg, a.stop_event); });

    // The toolkit ends the process when the display goes away under the bar or the tray; the shutdown runs first.
    set_display_lost_handler([rt] {
        log()->warn("画面(ディスプレイ)との接続が切れました。終了処理を行います");
        try {
            shutdown(*rt);
        } catch (const std::exception& e) {
            std::cerr << describe(e) << std::endl;
        }
        std::cout.flush();
        std::exit(exit_status());
    });
    run_user_interface(opt, rt);
    set_display_lost_handler(nullptr);
    if (const int sig = quit_signal_received()) log()->info("終了要求(シグナル {})により終了します", sig);
    shutdown(*rt);
    return exit_status();
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run_main(args);
    } catch (const AlreadyRunning& e) {
        std::cerr << e.what() << std::endl;
        return 1;
    } catch (const StartupFailure& e) {
        std::cerr << product_name() << " を起動できませんでした。" << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        // Details go to the log; the person at the screen gets a sentence.
        log_with_details(log(), spdlog::level::err, "予期しないエラーで終了します");
        std::cerr << product_name() << " は予期しないエラーで終了しました: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace nordvella
