#include "app/tick.hpp"

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

class DayTotal : public test::InTempDir {};

TEST_F(DayTotal, CountsClosedDurationsAndRunningSessionsUpToNow) {
    Storage s("r.db");
    const DateTime now = parse_iso("2024-05-01T18:00:00");
    const int64_t closed = s.start_session("staff01", parse_iso("2024-05-01T09:00:00"));
    s.end_session(closed, parse_iso("2024-05-01T16:50:00"));  // 7 h 50 min
    s.start_session("staff01", parse_iso("2024-05-01T17:39:30"));  // running: 20 min 30 s
    s.start_session("staff01", parse_iso("2024-05-01T19:00:00"));  // starts after now: counts 0
    {
        // Rows only an old or damaged file could hold.
        sql::Db conn("r.db");
        conn.exec(
            "INSERT INTO sessions (user_id, start_ts, end_ts, duration_sec, date) VALUES "
            "('staff01', '2024-05-01T08:00:00', '2024-05-01T08:30:00', NULL, '2024-05-01'),"
            "('staff01', 'garbage', NULL, NULL, '2024-05-01'),"
            "('staff01', '2024-05-01T07:00:00+09:00', NULL, NULL, '2024-05-01'),"
            "('staff01', '2024-05-01T06:00:00', '2024-05-01T06:10:00', 'ten', '2024-05-01')");
    }
    EXPECT_EQ(_today_total_sec(s, "2024-05-01", now), 7 * 3600 + 50 * 60 + 20 * 60 + 30);
    EXPECT_EQ(_today_total_sec(s, "2024-05-02", now), 0);
}

TEST(Cooldown, FreeUntilTheFirstAlertThenCounted) {
    AlertState st;
    const DateTime t0 = parse_iso("2024-05-01T09:00:00");
    EXPECT_TRUE(_cooldown_ok(st, t0, 1800));
    st.last_alert_ts = t0;
    struct Case {
        double after;
        int64_t cooldown;
        bool ok;
    } cases[] = {{1799.9, 1800, false}, {1800, 1800, true}, {0, 0, true}, {0, -5, true}, {10, -5, true}};
    for (const auto& c : cases)
        EXPECT_EQ(_cooldown_ok(st, add_seconds(t0, c.after), c.cooldown), c.ok) << c.after << " " << c.cooldown;
    // The overtime key is separate.
    EXPECT_TRUE(_cooldown_ok(st, t0, 1800, AlertKey::last_overtime_ts));
}

}  // namespace
}  // namespace nordvella
