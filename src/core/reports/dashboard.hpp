// The dashboard page: calendar, timelines, summary table, session cards and screenshot gallery in one file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/records.hpp"
#include "core/util/timeutil.hpp"

namespace nordvella {

// The combined dashboard's gallery: instead of every card in the markup, the page holds the screenshots of the
// last `days` days (today included) as data and draws the day chosen in its calendar (today at load).
struct TeamGallery {
    int64_t days = 7;
    // Folder of the thumbnails fetched from the shared folder (named as thumbnail_name gives them). A card shows
    // its thumbnail, else the shot itself where it exists on this machine, else 画像なし with the shot's name.
    std::string thumbs_dir;
};

// The combined dashboard's "who is working now": what the administrator machine knows of each person's deliveries.
struct TeamStatus {
    // Per user: when their records copy last arrived on the shared folder (local time).
    std::map<std::string, DateTime> last_upload;
    // Inside working hours, a person with no upload for longer than this is shown as not delivering.
    int64_t stale_after_sec = 600;
};

// Builds the page from the rows and writes `out_dir`/dashboard.html (folder created, earlier page replaced
// in one step). Returns the page's absolute path; throws when the folder or the file cannot be written.
// With `team_gallery` it is the combined page (sessions still open count up to their last touch), else a staff
// member's own page (their open session counts up to now); every total of a person's day on it is the same.
std::string generate_dashboard(const std::vector<SummaryRow>& sessions, const std::string& out_dir,
                               const std::vector<ScreenshotRow>& screenshots = {}, double no_change_threshold = 0.02,
                               const std::vector<SessionRow>& session_details = {},
                               const std::string& work_start = "08:00", const std::string& work_end = "21:00",
                               int64_t standard_workday_sec = 28800, bool admin_nav = true,
                               const std::optional<TeamGallery>& team_gallery = std::nullopt,
                               const std::optional<TeamStatus>& team_status = std::nullopt);

namespace dashboard {

// "{h}h {m}m", or "{m}m" under an hour; seconds are never shown.
std::string fmt_duration(int64_t seconds);
// "{h}時間{m}分{s}秒", or "{m}分{s}秒" under an hour.
std::string fmt_hms(int64_t seconds);
// & < > " as entities; the single quote is kept.
std::string escape(std::string_view value);
// ISO 8601 text (also with a blank for "T" and "Z" for the offset) as a date-time; nothing when unreadable.
std::optional<DateTime> parse_ts(std::string_view value);
// hour × 60 + minute + second / 60.
double minutes_of_day(const DateTime& dt);
// The whole number before the first ":", or `fallback`.
int hour_from_hhmm(std::string_view text, int fallback);
// General number form: no trailing zeros, at most 6 significant digits (8, 7.5, 0.02).
std::string general_number(double value);

// Minute of the day at which a session's bar ends: the end, or for a session still open that began on
// `now`'s date the later of its start and `now`; nothing for an open session of another day.
std::optional<double> eff_end_min(const DateTime& start, const std::optional<DateTime>& end, const DateTime& now);

// One card per date and user with an hour scale and a bar per seated period; empty when nothing is drawn.
std::string build_timeline_section(const std::vector<SessionRow>& rows, const std::string& work_start,
                                   const std::string& work_end, std::optional<DateTime> now = std::nullopt);
// One small card per session with a readable start, in start order, naming its person; a session still open counts
// up to `now` (the current time when absent). Empty when there is none.
std::string build_session_detail_section(const std::vector<SessionRow>& rows,
                                         std::optional<DateTime> now = std::nullopt);

// "YYYY-MM" moved by `months` (negative moves back).
std::string month_add(std::string_view ym, int64_t months);
// The month calendar with its day data and script; always present.
std::string build_calendar_section(const std::vector<SessionRow>& rows, std::optional<DateTime> now = std::nullopt);
// Screenshots grouped by hour of the day (unreadable times last); empty without rows.
std::string build_gallery_section(const std::vector<ScreenshotRow>& rows, const std::string& out_dir, double threshold);

// The day a screenshot belongs to: the date of its readable time, else its stored date; empty when neither is
// a date.
std::string shot_date(const ScreenshotRow& row);
// The team gallery: section, data block and script, also without rows (a day without shots, or one before the
// window, says so). `now` gives today (the current time when absent).
std::string build_team_gallery_section(const std::vector<ScreenshotRow>& rows, const std::string& out_dir,
                                       double threshold, const TeamGallery& options,
                                       std::optional<DateTime> now = std::nullopt);

// The administrator navigation block with links below `portal_url`; empty when no portal is configured (empty).
std::string build_admin_nav(std::string_view portal_url);
// The period report: dates from–to and a person to choose, that person's (or everyone's) totals per day, week
// (Monday to Sunday), month and over the period, and the CSV of what is shown; the page draws it from a data block.
// Open sessions count up to `open_until` when given, else up to their last touch. The period is this month up to
// `today` when the page opens.
std::string build_report_section(const std::vector<SessionRow>& rows, std::optional<DateTime> open_until,
                                 const DateTime& today);
// Who is working now: per person seated or away, last seen, last upload, and a warning for one who has not
// uploaded for longer than `status.stale_after_sec` while `now` is inside working hours.
std::string build_status_section(const std::vector<SessionRow>& rows, const TeamStatus& status,
                                 const std::string& work_start, const std::string& work_end, const DateTime& now);
// The summary table section (or its empty state).
std::string build_summary_section(const std::vector<SummaryRow>& rows, int64_t standard_workday_sec);

namespace detail {
// Whether a stored shot path names a network location (two leading slashes or backslashes, or a scheme such as
// "smb:"): such a path is never looked up on this machine.
bool is_network_path(std::string_view path);
// The most stored shot folders one team gallery looks up; shots in further folders count as unreachable.
inline constexpr size_t MAX_SHOT_FOLDERS_LOOKED_UP = 1000;
}  // namespace detail

// The whole style sheet of the page.
extern const std::string_view CSS;

}  // namespace dashboard

}  // namespace nordvella
