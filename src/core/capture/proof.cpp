#include "core/capture/proof.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/capture/capture.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/logging.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

Logger log() { return get_logger("nordvella.proof"); }

// Files held by presses whose shots are neither sent nor discarded yet. A press never takes a name that is held
// here or that exists on disk (an earlier press's sent shot), so each press owns its files alone.
std::mutex held_mu;
std::set<std::string> held;

// Held names are absolute, so a relative screenshot folder names the same files from any working folder.
std::string held_key(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

void release(const std::vector<std::string>& paths) {
    std::lock_guard lock(held_mu);
    for (const auto& p : paths) held.erase(held_key(p));
}

void release(const std::vector<ProofShot>& shots) {
    std::vector<std::string> paths;
    for (const auto& s : shots) paths.push_back(s.path);
    release(paths);
}

}  // namespace

std::string proof_file_name(const std::string& user_id, const DateTime& ts, int64_t monitor, int press) {
    // The automatic screenshot's name with "_proof" before the extension; a later press of the same second
    // adds its number.
    return capture_file_name(user_id, ts, static_cast<int>(monitor),
                             press <= 1 ? std::string("_proof") : fmt::format("_proof_{}", press));
}

ProofPress::ProofPress(std::vector<ProofShot> written_shots) : shots(std::move(written_shots)) {
    std::promise<void> done;
    done.set_value();
    written = done.get_future().share();
}

ProofPress grab_proof_press(const Config& cfg, const DateTime& now) {
    ProofPress press;
    press.images = capture_screens();
    for (auto& img : press.images) img = maybe_blur(img, cfg.blur_enabled, cfg.blur_strength);
    fs::create_directories(cfg.screenshot_dir);
    std::vector<std::string> paths;
    {
        std::lock_guard lock(held_mu);
        for (int press_no = 1;; ++press_no) {
            paths.clear();
            bool free = true;
            for (size_t m = 0; m < press.images.size(); ++m) {
                paths.push_back((fs::path(cfg.screenshot_dir) /
                                 proof_file_name(cfg.user_id, now, static_cast<int64_t>(m), press_no))
                                    .string());
                std::error_code ec;
                if (held.count(held_key(paths.back())) || fs::exists(fs::symlink_status(paths.back(), ec)))
                    free = false;
            }
            if (free) break;
        }
        for (const auto& p : paths) held.insert(held_key(p));
    }
    for (size_t m = 0; m < paths.size(); ++m) press.shots.push_back(ProofShot{paths[m], static_cast<int64_t>(m), now});
    press.to_write = std::make_shared<std::promise<void>>();
    press.written = press.to_write->get_future().share();
    return press;
}

void write_proof_files(const ProofPress& press) {
    if (!press.to_write) return;
    std::promise<void>& written = *press.to_write;
    size_t done = 0;
    try {
        for (; done < press.shots.size(); ++done)
            write_file_atomically(press.shots[done].path, compress_jpeg(*press.images.at(done)));
        written.set_value();
    } catch (...) {
        // A press is sent whole or not at all.
        for (size_t m = 0; m < done; ++m) {
            std::error_code ec;
            fs::remove(press.shots[m].path, ec);
        }
        release(press.shots);
        written.set_exception(std::current_exception());
    }
}

std::vector<ProofShot> take_proof_shots(const Config& cfg, const DateTime& now) {
    const ProofPress press = grab_proof_press(cfg, now);
    write_proof_files(press);
    press.written.get();
    return press.shots;
}

namespace {

// A press whose writing failed has removed its files and given its names back already: by now those names may
// belong to a later press of the same second, so nothing of it is removed or released again.
bool write_failed(const std::shared_future<void>& written) {
    if (!written.valid()) return false;
    try {
        written.get();
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace

void discard_proof_press(const ProofPress& press) {
    if (!write_failed(press.written)) discard_proof_shots(press.shots);
}

bool proof_file_held(const std::string& path) {
    std::lock_guard lock(held_mu);
    return held.count(held_key(path)) > 0;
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
    release(shots);  // the files now belong to their rows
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
    release(shots);
}

}  // namespace nordvella
