// The program's data folder is private to the user: screenshots, records, the queue and the log hold personal data.
#pragma once

#include <string>

namespace nordvella {

// Makes `dir` and the folders and files directly in it, and those in its "logs" folder, owner-only (folders 0700,
// files 0600), with one log line for each one that was open to others. Never throws.
void make_data_private(const std::string& dir = "data");

}  // namespace nordvella
