#include "core/proof.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/capture.hpp"
#include "core/cloud.hpp"
#include "core/logging.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

Logger log() { return get_logger("nordvella.proof"); }

}  // namespace

std::string _proof_file_name(const std::string& user_id, const DateTime& ts, int64_t monitor) {
    // The automatic screenshot's name with "_proof" before the extension.
    return capture_file_name(user_id, ts, static_cast<int>(monitor), "_proof");
}

std::vector<ProofShot> take_proof_shots(const Config& cfg, const DateTime& now) {
    const auto images = capture_screens();
    fs::create_directories(cfg.screenshot_dir);
    std::vector<ProofShot> shots;
    int64_t monitor = 0;
    for (const auto& img : images) {
        const auto blurred = maybe_blur(img, cfg.blur_enabled, cfg.blur_strength);
        const std::string jpeg = compress_jpeg(*blurred, 1280, 60);
        const fs::path path = fs::path(cfg.screenshot_dir) / _proof_file_name(cfg.user_id, now, monitor);
        write_capture_file(path.string(), jpeg);
        shots.push_back(ProofShot{path.string(), monitor, now});
        ++monitor;
    }
    return shots;
}

int send_proof_shots(CloudClient* cloud, Storage& storage, std::optional<int64_t> session_id,
                     const std::vector<ProofShot>& shots) {
    int accepted = 0;
    for (const auto& shot : shots) {
        try {
            storage.add_screenshot(session_id, shot.ts, shot.path, "cloud", shot.monitor, 0.0);
        } catch (...) {
            // The upload still goes out: the service is the place the user asked to send it to.
            log_with_details(log(), spdlog::level::err, fmt::format("作業証明のローカル記録に失敗: {}", shot.path));
        }
        if (cloud && cloud->upload_screenshot(shot.path, std::nullopt, shot.monitor, 0.0, "proof")) ++accepted;
    }
    log()->info("作業証明を送信: {}/{} 枚", accepted, shots.size());
    return accepted;
}

void discard_proof_shots(const std::vector<ProofShot>& shots) {
    for (const auto& shot : shots) {
        try {
            fs::remove(shot.path);  // a file already gone is no error
        } catch (...) {
            log_with_details(log(), spdlog::level::debug, fmt::format("作業証明の破棄に失敗: {}", shot.path));
        }
    }
}

}  // namespace nordvella
