#include "app/workers.hpp"

#include "core/cloud.hpp"
#include "core/logging.hpp"
#include "core/sync.hpp"

namespace nordvella {

namespace {
Logger log() { return get_logger("nordvella.app"); }
}  // namespace

void _run_background(const Config&, Storage&, Event&, Event& stop_event, SessionHolder&, CloudClient*, Status&) {
    while (!stop_event.wait_for(3600)) {
    }
}

void _run_keepalive(const Config&, Storage&, Event&, Event& stop_event, SessionHolder&, CloudClient*, Status&) {
    while (!stop_event.wait_for(3600)) {
    }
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

void _run_purge(const Config& cfg, Storage& storage) {
    try {
        const int n = storage.purge_old(cfg.retention_days);
        log()->info("保持期間パージ実行: ローカル screenshots={} 件削除 (retention_days={})", n, cfg.retention_days);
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
