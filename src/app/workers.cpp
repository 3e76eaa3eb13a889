#include "app/workers.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/cloud.hpp"
#include "core/idle.hpp"
#include "core/logging.hpp"
#include "core/sync.hpp"

namespace nordvella {

namespace {
Logger log() { return get_logger("nordvella.app"); }
}  // namespace

void _run_keepalive(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                    SessionHolder& session_holder, CloudClient* cloud, Status& status, const KeepaliveHooks& hooks) {
    const int64_t sync_interval = std::max<int64_t>(60, cfg.aggregate_interval_sec);
    log()->info("keepaliveスレッド開始 (heartbeat={}s, sync={}s)", HEARTBEAT_SEC, sync_interval);
    int64_t elapsed = 0, last_delivery = 0;
    while (!stop_event.is_set()) {
        const bool stopped = hooks.wait ? hooks.wait(HEARTBEAT_SEC) : stop_event.wait_for(HEARTBEAT_SEC);
        if (stopped || stop_event.is_set()) break;
        elapsed += HEARTBEAT_SEC;
        const DateTime now = hooks.clock ? hooks.clock() : now_local();
        const auto session_id = session_holder.get();
        if (seated_event.is_set() && session_id) {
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
                    if (state && state->is_object()) status.set_screenshots_enabled(screenshots_enabled_from_state(state));
                } catch (...) {
                    log_with_details(log(), spdlog::level::debug, "keepalive: state取得失敗");
                }
            } else {
                _retry_pending_shots(cfg, storage);
                _upload_records(cfg, &storage);
            }
        }
    }
    log()->info("keepaliveスレッド終了");
}

void _upload_records(const Config& cfg, Storage* storage) {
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

void _retry_pending_shots(const Config& cfg, Storage& storage) {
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
            log()->info("未送信スクリーンショットを再送しました: {}", row.path);
        } catch (...) {
            // The remote is still out of reach: the rest waits for the next delivery.
            log_with_details(log(), spdlog::level::warn, fmt::format("未送信スクリーンショットの再送に失敗: {}", row.path));
            return;
        }
    }
}

void _run_purge(const Config& cfg, Storage& storage) {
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
