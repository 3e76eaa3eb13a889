// The moment the last delivery reached the shared folder or the cloud service, kept in a small file in the data
// folder so that the settings window can show it to the person.
#pragma once

#include <optional>
#include <string>

namespace nordvella {

inline constexpr const char* LAST_UPLOAD_PATH = "data/last_upload.txt";

// Notes the local time now as the last successful delivery. Does nothing without a data folder (a one-shot command
// started elsewhere, a test); never throws: the delivery itself has succeeded.
void note_upload_succeeded();

// The local time (ISO 8601) of the last successful delivery, or nothing when none is known.
std::optional<std::string> last_upload_time();

}  // namespace nordvella
