// Proof shots: pictures of every monitor taken on request, which leave the machine only after the user has
// seen them and agreed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/records/storage.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

class CloudClient;

// One monitor's picture of one press of the proof button.
struct ProofShot {
    std::string path;  // screenshot_dir joined with the file name, as joined (not made absolute)
    int64_t monitor = 0;
    DateTime ts;  // the same for every monitor of one press
};

// "<user>_<YYYYMMDD>_<HHMMSS>_mon<n>_proof.jpg"; press 2, 3, ... of the same second: "..._proof_<press>.jpg".
std::string proof_file_name(const std::string& user_id, const DateTime& ts, int64_t monitor, int press = 1);

// Captures every monitor and writes one JPEG each into screenshot_dir; nothing is recorded or sent. Each press
// gets names that no other press holds and no file on disk has, so two presses of the same second never share a
// file. Capture, encoding and file failures go to the caller (files written before stay).
std::vector<ProofShot> take_proof_shots(const Config& cfg, const DateTime& now = now_local());

// Records a row per shot (drive_url "cloud") and uploads each with kind "proof"; the number the service accepted
// now. Never fails because of a single shot.
int send_proof_shots(CloudClient* cloud, Storage& storage, std::optional<int64_t> session_id,
                     const std::vector<ProofShot>& shots);

// Deletes the shots' files; a file already gone is no error. Never fails.
void discard_proof_shots(const std::vector<ProofShot>& shots);

// True while `path` belongs to a press whose shots are neither sent nor discarded yet (its preview is open).
bool proof_file_held(const std::string& path);

}  // namespace nordvella
