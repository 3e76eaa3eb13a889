#include "app/app.hpp"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "app/console.hpp"
#include "app/diagnostics.hpp"
#include "app/workers.hpp"
#include "core/aggregate.hpp"
#include "core/autostart.hpp"
#include "core/brand.hpp"
#include "core/cloud.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"
#include "core/logging.hpp"
#include "core/manual.hpp"
#include "core/opener.hpp"
#include "core/runtime.hpp"
#include "core/storage.hpp"
#include "platform/system.hpp"
#include "ui/ui.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

Logger log() { return get_logger("nordvella.app"); }

struct Options {
    bool manual = false;
    bool check = false;
    bool test_email = false;
    bool aggregate = false;
    bool selftest = false;
    bool sync_now = false;
    bool no_tray = false;
    bool tray = false;
};

Options parse_options(const std::vector<std::string>& args) {
    auto has = [&](const char* opt) { return std::find(args.begin(), args.end(), opt) != args.end(); };
    Options o;
    o.manual = has("--manual") || has("--help");
    o.check = has("--check");
    o.test_email = has("--test-email");
    o.aggregate = has("--aggregate");
    o.selftest = has("--selftest");
    o.sync_now = has("--sync-now");
    o.no_tray = has("--no-tray");
    o.tray = has("--tray");
    return o;
}

// Everything the workers borrow. Shared with the threads, so that a worker still inside a step when the
// program ends never reaches a destroyed object.
struct Runtime {
    Config cfg;
    std::unique_ptr<CloudClient> cloud;
    std::unique_ptr<Storage> storage;
    Event seated_event;
    Event stop_event;
    SessionHolder session_holder;
    Status status;
};

// A background thread that reports when its body has returned.
class Worker {
public:
    Worker(std::string name, std::function<void()> body) : done_(std::make_shared<Event>()) {
        thread_ = std::thread([name = std::move(name), body = std::move(body), done = done_] {
            set_current_thread_name(name);
            try {
                body();
            } catch (...) {
                log_with_details(log(), spdlog::level::err, name + " が予期せず終了しました");
            }
            done->set();
        });
    }
    // Waits at most `seconds` for the body to return; a thread still running is left to end on its own.
    void finish(double seconds) {
        if (!thread_.joinable()) return;
        if (done_->wait_for(seconds)) thread_.join();
        else thread_.detach();
    }
    ~Worker() { finish(0); }

private:
    std::shared_ptr<Event> done_;
    std::thread thread_;
};

void _frozen_chdir() {
    if (!packaged_mode()) return;
    const fs::path dir = fs::path(home_dir()) / data_dir_name();
    fs::create_directories(dir);
    fs::current_path(dir);
}

void _setup_logging() {
    setup_console_logging();
    set_log_level(spdlog::level::info);
    try {
        add_file_logging((fs::path("data") / "logs").string());
    } catch (...) {
        log_with_details(get_logger("src.app"), spdlog::level::warn, "ファイルログの初期化に失敗(コンソールのみで継続)");
    }
}

void print_sync_now(const Config& cfg) {
    std::cout << "同期完了: " << cfg.db_path << " -> " << cfg.drive_remote << ":" << cfg.drive_dir
              << "/records/ (dry_run=" << py_bool(cfg.dry_run) << ")" << std::endl;
    if (cfg.dry_run)
        std::cout << "⚠️  練習モード(dry_run=true)のため実際には送信されていません。本番化は rclone.conf を置いて "
                     "setup を再実行してください。"
                  << std::endl;
}

int run_selftest(Config& cfg) {
    cfg.dry_run = true;
    const fs::path base = fs::path("data") / "_selftest";
    cfg.db_path = (base / "selftest.db").string();
    cfg.screenshot_dir = (base / "screenshots").string();
    try {
        fs::create_directories(cfg.screenshot_dir);
        Storage storage(cfg.db_path);
        return _do_selftest(cfg, storage);
    } catch (const std::exception& e) {
        std::cerr << describe(e) << std::endl;
        return 1;
    }
}

void run_user_interface(const Options& opt, Runtime& rt) {
    bool done = false;
    if (!opt.no_tray && !opt.tray) {
        try {
            run_bar(rt.cfg, *rt.storage, rt.seated_event, rt.stop_event, rt.session_holder, rt.cloud.get(),
                    rt.status);
            done = true;
        } catch (const NotAvailable& e) {
            log()->warn("{} unavailable ({}); falling back to tray.", GUI_TOOLKIT_NAME, e.what());
        } catch (const std::exception& e) {
            log()->error("Bar error ({}); falling back to tray.", e.what());
        }
    }
    if (!done && !opt.no_tray) {
        try {
            run_tray(rt.cfg, *rt.storage, rt.seated_event, rt.stop_event, rt.session_holder);
            done = true;
        } catch (const NotAvailable& e) {
            log()->warn("{} unavailable ({}); falling back to CLI mode.", TRAY_FACILITY_NAME, e.what());
        } catch (const std::exception& e) {
            log()->error("Tray error ({}); falling back to CLI mode.", e.what());
        }
    }
    if (!done)
        _run_cli_loop(rt.cfg, *rt.storage, rt.seated_event, rt.stop_event, rt.session_holder, rt.cloud.get());
}

void shutdown(Runtime& rt, Worker* capture_worker) {
    rt.stop_event.set();
    if (const auto id = rt.session_holder.get()) {
        try {
            rt.storage->end_session(*id, now_local());
            rt.session_holder.set(std::nullopt);
            log()->info("終了時に未退席セッション id={} を自動クローズしました", *id);
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "終了時の自動退席に失敗");
        }
        if (rt.cloud) rt.cloud->seat(false);
    }
    if (rt.cloud) {
        try {
            rt.cloud->flush_queue();
        } catch (...) {
            rt.cloud->close();
            throw;
        }
        rt.cloud->close();
    } else {
        _upload_records(rt.cfg, rt.storage.get());
    }
    if (capture_worker) capture_worker->finish(5.0);
    try {
        rt.storage->close();
    } catch (...) {
    }
    log()->info("Nordvella 終了。");
}

}  // namespace

int run_main(const std::vector<std::string>& args) {
    _frozen_chdir();
    _setup_logging();
    if (packaged_mode()) log()->info("アプリモード: データディレクトリ={}", fs::absolute(fs::current_path()).string());
    const Options opt = parse_options(args);

    auto rt = std::make_shared<Runtime>();
    rt->cfg = load_config();
    Config& cfg = rt->cfg;

    if (opt.manual) {
        std::cout << "使い方マニュアル: " << open_manual() << std::endl;
        return 0;
    }
    if (opt.check) {
        _run_check(cfg);
        return 0;
    }
    if (opt.test_email) return _run_test_email(cfg);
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
    if (opt.selftest) return run_selftest(cfg);

    // Start at login follows the setting at every normal start.
    apply_autostart_setting(cfg);

    if (!opt.no_tray && cfg.api_token.empty() && cfg.dry_run) {
        try {
            _maybe_setup_wizard(cfg);
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "セットアップウィザードでエラー(従来モードで継続)");
        }
    }

    rt->cloud = make_client(cfg);
    if (rt->cloud) log()->info("クラウドモードで動作: {}", rt->cloud->api_base());

    rt->storage = std::make_unique<Storage>(cfg.db_path);
    Storage& storage = *rt->storage;

    try {
        const int repaired = storage.repair_unclosed();
        if (repaired > 0) log()->warn("前回異常終了とみられるセッションを {} 件修復しました", repaired);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "repair_unclosed failed");
    }

    if (rt->cloud) rt->cloud->flush_queue();
    else _upload_records(cfg, &storage);

    if (opt.sync_now) {
        print_sync_now(cfg);
        storage.close();
        return 0;
    }

    _run_purge(cfg, storage);

    if (rt->cloud) {
        const bool enabled = screenshots_enabled_from_state(rt->cloud->get_state());
        rt->status.set_screenshots_enabled(enabled);
        log()->info("記録モード: 自動スクリーンショット {}", enabled ? "ON" : "OFF(打刻+活動状況のみ)");
    }

    Worker capture("nordvella-capture", [rt] {
        _run_background(rt->cfg, *rt->storage, rt->seated_event, rt->stop_event, rt->session_holder, rt->cloud.get(),
                        rt->status);
    });
    Worker keepalive("nordvella-keepalive", [rt] {
        _run_keepalive(rt->cfg, *rt->storage, rt->seated_event, rt->stop_event, rt->session_holder, rt->cloud.get(),
                       rt->status);
    });

    std::optional<Worker> aggregator;
    if (is_admin(cfg)) aggregator.emplace("nordvella-aggregator", [rt] { _run_aggregator(rt->cfg, rt->stop_event); });

    run_user_interface(opt, *rt);
    shutdown(*rt, &capture);
    return 0;
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run_main(args);
    } catch (const std::exception& e) {
        std::cerr << describe(e) << std::endl;
        return 1;
    }
}

}  // namespace nordvella
