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
// confirmed presence and the user is away. Returns whether the session was closed; throws when the records fail.
bool close_after_suspend(Application& app, int64_t id, const DateTime& awake, const DateTime& now) {
    std::unique_lock lock(app.seat_mutex);
    const auto end = close_session_after_sleep(app, id, awake);
    lock.unlock();
    if (!end) return false;
    report_sleep_close(app, "nordvella.app", id, *end, now);
    if (app.cloud) app.cloud->seat(false, away_punch_time_after_sleep(*end, now));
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
    // A close after a sleep that the records refused: tried again at every wake-up until it is done or the session
    // is no longer the open one. Meanwhile nothing touches the session, so the sleep never becomes presence.
    struct PendingClose {
        int64_t id;
        DateTime awake;
    };
    std::optional<PendingClose> pending;
    const auto note_awake = [&](std::optional<DateTime> awake) {
        std::lock_guard lock(app.seat_mutex);
        app.keepalive_awake = std::move(awake);
    };
    for (bool first = true; !stop_event.is_set(); first = false) {
        if (!first) {
            previous_wall = wall_clock();
            previous_mono = mono_clock();
        }
        note_awake(pending ? pending->awake : previous_wall);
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
        const auto session_id = app.session_holder.get();
        if (is_sleep_gap(step) && seated_event.is_set() && session_id && !(pending && pending->id == *session_id))
            pending = PendingClose{*session_id, previous_wall};
        bool closed = false;
        if (pending) {
            try {
                closed = close_after_suspend(app, pending->id, pending->awake, now);
                pending.reset();
            } catch (...) {
                log_with_details(log(), spdlog::level::err, "keepalive: スリープ後の退席処理に失敗");
            }
        }
        if (!closed && !pending && seated_event.is_set() && session_id) {
            try {
                storage.touch_session(*session_id, now);
            } catch (...) {
                log_with_details(log(), spdlog::level::err, "keepalive: touch_session failed");
            }
            if (cloud) cloud->heartbeat(hooks.idle ? hooks.idle() : seconds_since_last_input());
        }
        // While it delivers, the keep-alive cannot tell a slow delivery from a sleep; a leave then is taken as it
        // comes, unless a close after a sleep is still to be done.
        note_awake(pending ? std::optional<DateTime>(pending->awake) : std::nullopt);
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
    note_awake(std::nullopt);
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

void run_purge(const Config& cfg, Storage& storage) {
    try {
        const int n = storage.purge_old(cfg.retention_days);
        log()->info("保持期間パージ実行: ローカル screenshots={} 件削除 (retention_days={})", n, cfg.retention_days);
        storage.purge_unrecorded_files(cfg.screenshot_dir, cfg.retention_days);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "ローカルパージ(storage.purge_old)でエラー");
    }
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
