#include "session/application.hpp"

#include "core/delivery/cloud_client.hpp"
#include "core/delivery/sync.hpp"
#include "core/util/logging.hpp"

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
        } catch (const std::exception& e) {
            get_logger(logger)->warn("{}: {}", failure, e.what());
        }
    });
}

}  // namespace nordvella
