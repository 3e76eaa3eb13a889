// The daily report: one self-contained page for one date, screenshots embedded as data URIs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/records.hpp"

namespace nordvella {

// Writes `out_dir`/report_<date>.html (folder created, earlier page of that date replaced in one step) and
// returns its absolute path; throws when the folder or the file cannot be written.
std::string generate_daily_report(const std::string& date, const std::vector<SessionRow>& sessions,
                                  const std::vector<ScreenshotRow>& shots, const std::string& out_dir);

namespace report {

// "{h}時間{m}分{s}秒", dropping the hours when 0 and the minutes when both are 0 ("59秒", "1分0秒").
std::string fmt_duration(int64_t seconds);
// A stored time stamp exactly as stored; "—" when absent.
std::string ts_str(const std::optional<std::string>& value);
// The image file as "data:image/<type>;base64,..."; nothing when it cannot be read.
std::optional<std::string> encode_image_b64(const std::string& path);

}  // namespace report

}  // namespace nordvella
