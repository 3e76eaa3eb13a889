// Whole-file writes that a kill, a full disk or a second writer cannot leave half done.
#pragma once

#include <string>
#include <string_view>

namespace nordvella {

// Writes `data` whole as `path`, owner-only: into a new temporary file beside it (atomic_temp_name, created
// exclusively, so never into a file someone else is writing), then renamed over `path`. `path` is afterwards
// either the old file or the complete new one. The folder must exist. Throws Error when writing or renaming
// fails; the temporary file is then removed.
void write_file_atomically(const std::string& path, std::string_view data);

// Whether `file_name` is a temporary name write_file_atomically uses while writing `final_name`:
// "." + final_name + "." + a unique hex part + ".tmp".
bool is_atomic_temp_name(std::string_view file_name, std::string_view final_name);

}  // namespace nordvella
