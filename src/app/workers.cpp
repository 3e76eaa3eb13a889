#include "app/workers.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/capture/idle.hpp"
#include "core/capture/thumbnail.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/delivery/sync.hpp"
#include "core/util/logging.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

namespace {
Logger log() { return get_logger("nordvella.app"); }
}  // namespace

void run_keepalive(Application& app, const KeepaliveHooks& hooks) {
    const Config& cfg = app.cfg;
    Storage& storage = *app.storage;
    CloudClient* cloud = app.cloud.get();
    Presence& presence = app.presence;
    Event& stop_event = app.stop_event;
    const int64_t sync_interval = std::max<int64_t>(60, cfg.aggregate_interval_sec);
    log()->info("keepaliveスレッド開始 (heartbeat={}s, sync={}s)", HEARTBEAT_SEC, sync_interval);
    int64_t elapsed = 0, last_delivery = 0;
    const auto wall_clock = [&] { return hooks.clock ? hooks.clock() : now_local(); };
    const PresenceTexts texts;  // the keep-alive's lines go to nordvella.app
    // A close after a sleep that the records refused: tried again at every wake-up until it is done or the session
    // is no longer one from before the sleep. Meanwhile nothing touches the session, so the sleep never becomes
    // presence, and the mark stays where the machine was last seen awake before it.
    bool close_pending = false;
    while (!stop_event.is_set()) {
        // A sleep while the last round worked (a slow request, a long delivery) is told before the mark moves past it.
        if (!close_pending && presence.slept_since_mark() && presence.seated()) close_pending = true;
        if (!close_pending) presence.mark_awake(AwakeMark{wall_clock(), presence.machine_clocks()});
        const bool stopped = hooks.wait ? hooks.wait(HEARTBEAT_SEC) : stop_event.wait_for(HEARTBEAT_SEC);
        if (stopped || stop_event.is_set()) break;
        elapsed += HEARTBEAT_SEC;
        const DateTime now = wall_clock();
        if (presence.slept_since_mark() && presence.seated()) close_pending = true;
        bool closed = false;
        if (close_pending) {
            try {
                closed = presence.leave(LeaveKind::after_sleep, now, texts);
                close_pending = false;
            } catch (...) {
                log_with_details(log(), spdlog::level::err, "keepalive: スリープ後の退席処理に失敗");
            }
        }
        if (!closed && !close_pending) {
            bool seated = false;
            try {
                seated = presence.touch(now);
            } catch (...) {
                seated = presence.seated();
                log_with_details(log(), spdlog::level::err, "keepalive: touch_session failed");
            }
            if (seated && cloud) cloud->heartbeat(hooks.idle ? hooks.idle() : seconds_since_last_input());
        }
        if (elapsed - last_delivery >= sync_interval) {
            last_delivery = elapsed;
            if (cloud) {
                try {
                    cloud->flush_queue();
                } catch (...) {
                    log_with_details(log(), spdlog::level::err, "keepalive: flush_queue failed");
                }
                try {
                    const auto state = cloud->get_state();
                    if (state && state->is_object())
                        app.status.set_screenshots_enabled(screenshots_enabled_from_state(state));
                } catch (...) {
                    log_with_details(log(), spdlog::level::debug, "keepalive: state取得失敗");
                }
            } else {
                retry_pending_shots(cfg, storage);
                app.want_records_copy();
            }
        }
    }
    log()->info("keepaliveスレッド終了");
}

void retry_pending_shots(const Config& cfg, Storage& storage) {
    std::vector<ScreenshotRow> pending;
    try {
        pending = storage.pending_uploads(PENDING_ROWS_LOOKED_AT);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "未送信スクリーンショットの取得に失敗");
        return;
    }
    int64_t attempts = 0;
    for (const auto& row : pending) {
        std::error_code ec;
        if (!std::filesystem::exists(row.path, ec)) continue;  // gone: nothing left to send
        if (attempts++ == PENDING_SHOTS_PER_DELIVERY) return;  // the rest waits for the next delivery
        try {
            // Into the folder of the user the shot is named after.
            const std::string folder = person_folder(cfg.drive_dir, row.user_id.empty() ? cfg.user_id : row.user_id);
            const std::string dest = upload_file(row.path, cfg.drive_remote, folder, cfg.dry_run);
            storage.set_drive_url(row.id, dest);
            deliver_thumbnail(row.path, cfg.drive_remote, folder, cfg.dry_run);
            log()->info("未送信スクリーンショットを再送しました: {}", row.path);
        } catch (...) {
            // The remote is still out of reach: the rest waits for the next delivery.
            log_with_details(log(), spdlog::level::warn,
                             fmt::format("未送信スクリーンショットの再送に失敗: {}", row.path));
            return;
        }
    }
}

void run_purge(const Config& cfg, Storage& storage, const Event* stop) {
    try {
        const int n = storage.purge_old(cfg.retention_days);
        log()->info("保持期間パージ実行: ローカル screenshots={} 件削除 (retention_days={})", n, cfg.retention_days);
        storage.purge_unrecorded_files(cfg.screenshot_dir, cfg.retention_days);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "ローカルパージ(storage.purge_old)でエラー");
    }
    if (stop && stop->is_set()) return;  // no rclone is started once the program ends
    try {
        // A staff machine deletes only what it sent; the administrator also what people who have gone left behind.
        const PurgeScope scope = is_admin(cfg) ? PurgeScope::remote_wide : PurgeScope::own_files;
        const int n =
            purge_remote_old(cfg.drive_remote, cfg.drive_dir, cfg.retention_days, cfg.dry_run, scope, cfg.user_id);
        log()->info("保持期間パージ実行: リモート={} 件削除 (dry_run={})", n, py_bool(cfg.dry_run));
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "リモートパージ(sync.purge_remote_old)でエラー");
    }
}

}  // namespace nordvella
