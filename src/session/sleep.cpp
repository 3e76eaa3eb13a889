#include "session/sleep.hpp"

#include <fmt/format.h>

#include "core/delivery/cloud_client.hpp"
#include "core/util/logging.hpp"

namespace nordvella {

bool is_sleep_gap(double seconds) { return seconds > static_cast<double>(HEARTBEAT_SEC) + SUSPEND_GAP_SEC; }

bool slept_since(const DateTime& awake, const DateTime& now) {
    try {
        return is_sleep_gap(seconds_between(awake, now));
    } catch (const TimeError&) {
        return false;  // a clock with an offset against one without: no gap to measure
    }
}

std::optional<DateTime> close_session_after_sleep(Application& app, int64_t id, const DateTime& awake) {
    // The person may have left, or left and sat down again, since the caller looked.
    if (app.session_holder.get() != id || !app.seated_event.is_set()) return std::nullopt;
    std::optional<SessionRow> row;
    for (auto& r : app.storage->all_sessions())
        if (r.id == id) row = std::move(r);
    if (!row || row->end_ts) return std::nullopt;
    const DateTime asleep_by = add_seconds(awake, HEARTBEAT_SEC);  // the sleep began before the next wake-up was due
    const DateTime start = parse_iso(row->start_ts);
    if (seconds_between(asleep_by, start) > 0) return std::nullopt;  // seated after the machine woke up
    // A touch after the sleep (a capture tick that came first) is no presence before it.
    DateTime end = awake;
    if (const auto seen = row->last_seen_ts ? try_parse_iso(*row->last_seen_ts) : std::nullopt;
        seen && seconds_between(*seen, asleep_by) >= 0 && seconds_between(awake, *seen) > 0)
        end = *seen;
    if (seconds_between(start, end) < 0) end = start;
    app.storage->end_session(id, end);
    app.session_holder.set(std::nullopt);
    app.seated_event.clear();
    return end;
}

void report_sleep_close(Application& app, const std::string& logger, int64_t id, const DateTime& end,
                        const DateTime& now) {
    get_logger(logger)->warn(
        "スリープ(休止)からの復帰を検知しました(約 {} 分停止)。セッション id={} を最終確認時刻 {} で閉じ、退席にしました",
        static_cast<int64_t>(seconds_between(end, now) / 60), id, to_iso(end));
    app.status.set_away_notice(fmt::format(
        "スリープ中は記録されません。{} に退席にしました。作業を再開するときは着席してください。", hms_str(end)));
}

std::string away_punch_time_after_sleep(const DateTime& end, const DateTime& now) {
    return to_iso(add_seconds(now_at_offset(JST_OFFSET_MIN), -seconds_between(end, now)));
}

}  // namespace nordvella
