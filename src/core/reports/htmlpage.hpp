// Small pieces the HTML pages share: escaping into a growing text, and writing a page in one piece.
#pragma once

#include <string>
#include <string_view>

namespace nordvella {

// Appends `text` with & < > " written as entities (& first); the single quote is kept.
void append_html_escaped(std::string& out, std::string_view text);
std::string html_escape(std::string_view text);

// Writes `text` as `dir`/`name` through a temporary file in the same folder and a rename, so a reader
// or a second writer never sees a half-written page; the page is owner-only. Creates `dir` with its parents. Returns
// the absolute path of the page; throws std::filesystem::filesystem_error or std::runtime_error.
std::string write_page_file(const std::string& dir, const std::string& name, std::string_view text);

}  // namespace nordvella
