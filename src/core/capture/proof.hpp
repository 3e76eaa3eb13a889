// Proof shots: pictures of every monitor taken on request, which leave the machine only after the user has
// seen them and agreed.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/image.hpp"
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

// One press of the proof button: its shots and, while their files are still being written, the pictures that go
// into them (full size, blurred when the blur is on) and the moment the files are done. A press whose files are
// already written (`written` ready, no pictures) is made from its shots alone.
struct ProofPress {
    std::vector<ProofShot> shots;
    std::vector<ImagePtr> images;      // one per shot, or none
    std::shared_future<void> written;  // ready once every file is written; holds the failure when one was not
    std::shared_ptr<std::promise<void>> to_write;  // kept by the press until write_proof_files; null once written

    ProofPress() = default;
    ProofPress(std::vector<ProofShot> written_shots);  // NOLINT(google-explicit-constructor): files that exist
};

// Grabs every monitor once, blurs as set and reserves the press's file names (see take_proof_shots); nothing is
// written yet: `written` is not ready until write_proof_files has run. Capture failures go to the caller.
ProofPress grab_proof_press(const Config& cfg, const DateTime& now = now_local());
// Encodes and writes the files of a press from grab_proof_press, then makes its `written` ready (with the failure
// when one could not be written: the files written before are removed and the names released). Nothing for a press
// whose files are written already.
void write_proof_files(const ProofPress& press);

// Captures every monitor and writes one JPEG each into screenshot_dir; nothing is recorded or sent. Each press
// gets names that no other press holds and no file on disk has, so two presses of the same second never share a
// file. Capture, encoding and file failures go to the caller (the files of that press already written are removed).
std::vector<ProofShot> take_proof_shots(const Config& cfg, const DateTime& now = now_local());

// Records a row per shot (drive_url "cloud") and uploads each with kind "proof"; the number the service accepted
// now. Never fails because of a single shot.
int send_proof_shots(CloudClient* cloud, Storage& storage, std::optional<int64_t> session_id,
                     const std::vector<ProofShot>& shots);

// Deletes the press's files once they are written, waiting for the writing to end (call it off the interface
// thread). A press whose writing failed has nothing left to delete and its names are no longer its own: nothing is
// touched. Never fails.
void discard_proof_press(const ProofPress& press);

// Deletes the shots' files; a file already gone is no error. Never fails.
void discard_proof_shots(const std::vector<ProofShot>& shots);

// True while `path` belongs to a press whose shots are neither sent nor discarded yet (its preview is open).
bool proof_file_held(const std::string& path);

}  // namespace nordvella
