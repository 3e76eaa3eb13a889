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

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The machine slept between `awake` (the last wake-up before the gap) and `now`: the open session ends at its last
// confirmed presence, as the repair after a crash would end it, and the user is away. Nothing happens for a
// session that was opened after the sleep. Returns whether the session was closed.
bool close_after_suspend(Application& app, int64_t id, const DateTime& awake, const DateTime& now) {
    Storage& storage = *app.storage;
    CloudClient* cloud = app.cloud.get();
    std::unique_lock lock(app.seat_mutex);
    // The person may have left, or left and sat down again, since the keep-alive looked.
    if (app.session_holder.get() != id || !app.seated_event.is_set()) return false;
    std::optional<SessionRow> row;
    for (auto& r : storage.all_sessions())
        if (r.id == id) row = std::move(r);
    if (!row || row->end_ts) return false;
    const DateTime asleep_by = add_seconds(awake, HEARTBEAT_SEC);  // the sleep began before the next wake-up was due
    const DateTime start = parse_iso(row->start_ts);
    if (seconds_between(asleep_by, start) > 0) return false;  // seated after the machine woke up
    // A touch after the sleep (a capture tick that came first) is no presence before it.
    DateTime end = awake;
    if (const auto seen = row->last_seen_ts ? try_parse_iso(*row->last_seen_ts) : std::nullopt;
        seen && seconds_between(*seen, asleep_by) >= 0 && seconds_between(awake, *seen) > 0)
        end = *seen;
    if (seconds_between(start, end) < 0) end = start;
    storage.end_session(id, end);
    app.session_holder.set(std::nullopt);
    app.seated_event.clear();
    lock.unlock();
    log()->warn(
        "スリープ(休止)からの復帰を検知しました(約 {} 分停止)。セッション id={} を最終確認時刻 {} で閉じ、退席にしました",
        static_cast<int64_t>(seconds_between(end, now) / 60), id, to_iso(end));
    // The away punch carries the time the person was last seen, not the time of waking up.
    if (cloud) cloud->seat(false, to_iso(add_seconds(now_at_offset(JST_OFFSET_MIN), -seconds_between(end, now))));
    app.status.set_away_notice(fmt::format(
        "スリープ中は記録されません。{} に退席にしました。作業を再開するときは着席してください。", hms_str(end)));
    return true;
}

}  // namespace

void run_keepalive(Application& app, const KeepaliveHooks& hooks) {
    const Config& cfg = app.cfg;
    Storage& storage = *app.storage;
    CloudClient* cloud = app.cloud.get();
    Event& seated_event = app.seated_event;
    Event& stop_event = app.stop_event;
    const int64_t sync_interval = std::max<int64_t>(60, cfg.aggregate_interval_sec);
    log()->info("keepaliveスレッド開始 (heartbeat={}s, sync={}s)", HEARTBEAT_SEC, sync_interval);
    int64_t elapsed = 0, last_delivery = 0;
    const auto wall_clock = [&] { return hooks.clock ? hooks.clock() : now_local(); };
    const auto mono_clock = [&] { return hooks.monotonic ? hooks.monotonic() : steady_seconds(); };
    // The clocks as the wait began: only the wait itself can hide a sleep, a slow delivery before it must not.
    DateTime previous_wall = wall_clock();
    double previous_mono = mono_clock();
    for (bool first = true; !stop_event.is_set(); first = false) {
        if (!first) {
            previous_wall = wall_clock();
            previous_mono = mono_clock();
        }
        const bool stopped = hooks.wait ? hooks.wait(HEARTBEAT_SEC) : stop_event.wait_for(HEARTBEAT_SEC);
        if (stopped || stop_event.is_set()) break;
        elapsed += HEARTBEAT_SEC;
        const DateTime now = wall_clock();
        const double mono = mono_clock();
        // Where the monotonic clock stands still during a suspend (Linux, macOS) the wall clock shows the gap.
        double step = mono - previous_mono;
        try {
            step = std::max(step, seconds_between(previous_wall, now));
        } catch (...) {
        }
        const DateTime awake = previous_wall;
        const auto session_id = app.session_holder.get();
        bool closed = false;
        if (step > HEARTBEAT_SEC + SUSPEND_GAP_SEC && seated_event.is_set() && session_id) {
            try {
                closed = close_after_suspend(app, *session_id, awake, now);
            } catch (...) {
                log_with_details(log(), spdlog::level::err, "keepalive: スリープ後の退席処理に失敗");
            }
        }
        if (!closed && seated_event.is_set() && session_id) {
            try {
                storage.touch_session(*session_id, now);
            } catch (...) {
                log_with_details(log(), spdlog::level::err, "keepalive: touch_session failed");
            }
            if (cloud) cloud->heartbeat(hooks.idle ? hooks.idle() : seconds_since_last_input());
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
                upload_records(cfg, &storage);
            }
        }
    }
    log()->info("keepaliveスレッド終了");
}

void upload_records(const Config& cfg, Storage* storage) {
    if (storage) {
        try {
            storage->checkpoint();
        } catch (...) {
            // the copy is still worth sending
        }
    }
    try {
        upload_records(cfg.db_path, cfg.drive_remote, cfg.drive_dir, cfg.user_id, cfg.dry_run);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "records アップロードに失敗");
    }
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
            const std::string dest = upload_file(row.path, cfg.drive_remote, cfg.drive_dir, cfg.dry_run);
            storage.set_drive_url(row.id, dest);
            deliver_thumbnail(row.path, cfg.drive_remote, cfg.drive_dir, cfg.dry_run);
            log()->info("未送信スクリーンショットを再送しました: {}", row.path);
        } catch (...) {
            // The remote is still out of reach: the rest waits for the next delivery.
            log_with_details(log(), spdlog::level::warn,
                             fmt::format("未送信スクリーンショットの再送に失敗: {}", row.path));
            return;
        }
    }
}

void run_purge(const Config& cfg, Storage& storage) {
    try {
        const int n = storage.purge_old(cfg.retention_days);
        log()->info("保持期間パージ実行: ローカル screenshots={} 件削除 (retention_days={})", n, cfg.retention_days);
        storage.purge_unrecorded_files(cfg.screenshot_dir, cfg.retention_days);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "ローカルパージ(storage.purge_old)でエラー");
    }
    try {
        const int n = purge_remote_old(cfg.drive_remote, cfg.drive_dir, cfg.retention_days, cfg.dry_run);
        log()->info("保持期間パージ実行: リモート={} 件削除 (dry_run={})", n, py_bool(cfg.dry_run));
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "リモートパージ(sync.purge_remote_old)でエラー");
    }
}

}  // namespace nordvella
