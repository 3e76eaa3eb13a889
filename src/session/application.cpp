#include "session/application.hpp"

#include "core/delivery/cloud_client.hpp"
#include "core/delivery/sync.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"

namespace nordvella {

void Lanes::close_all() {
    for (Lane* lane : {&capture, &keepalive, &idle, &aggregator, &startup, &poll, &work, &punches, &records})
        lane->close();
}

Application::Application() = default;

Application::~Application() { lanes.close_all(); }

void Application::want_records_copy(const std::string& logger, const std::string& failure) {
    lanes.records.post_once("records-copy", [this, logger, failure] {
        try {
            if (storage) storage->checkpoint();
        } catch (...) {
            // the copy is still worth sending
        }
        try {
            upload_records(cfg.db_path, cfg.drive_remote, cfg.drive_dir, cfg.user_id, cfg.dry_run);
            status.set_records_copy_problem(std::nullopt);
        } catch (const RcloneError& e) {
            get_logger(logger)->warn("{}: {}", failure, e.what());
            const std::string detail = trim(e.err());
            status.set_records_copy_problem(std::string("記録コピーを共有フォルダに送れません: ") + e.what() +
                                            (detail.empty() ? "" : "\n" + first_chars(detail, 300)));
        } catch (const RecordsCopyTaken& e) {
            get_logger(logger)->warn("{}: {}", failure, e.what());
            status.set_records_copy_problem(std::string(e.what()));
        } catch (const std::exception& e) {
            get_logger(logger)->warn("{}: {}", failure, e.what());
            status.set_records_copy_problem(std::string("記録コピーを共有フォルダに送れません: ") + e.what());
        }
    });
}

}  // namespace nordvella
