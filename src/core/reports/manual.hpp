// The built-in manual page for staff.
#pragma once

#include <string>

namespace nordvella {

// The whole page: one self-contained HTML document, the same in every edition.
const std::string& manual_html();

// Writes "<out_dir>/manual.html" (folder created, an earlier file replaced) and returns its absolute path.
// Throws when the folder or the file cannot be written.
std::string write_manual(const std::string& out_dir = "data");

// Writes the page and opens it in the browser; returns the absolute path even when opening failed.
std::string open_manual(const std::string& out_dir = "data");

}  // namespace nordvella
