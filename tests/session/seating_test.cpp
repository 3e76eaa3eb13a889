#include "session/seating.hpp"

#include <gtest/gtest.h>

#include "app/workers.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

class SeatingAfterSleep : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        app_->cfg.user_id = "staff01";
        app_->cfg.dry_run = true;
        app_->cfg.db_path = "r.db";
        app_->storage = std::make_unique<Storage>("r.db");
    }
    void TearDown() override {
        app_->storage.reset();
        test::InTempDir::TearDown();
    }
    std::shared_ptr<Application> app_ = std::make_shared<Application>();
};

// The machine slept two hours while the person was seated. On waking, the keep-alive notices the gap only at the
// end of its current wait (its clock stood still during the sleep), up to a minute later; the bar still shows
// "seated" meanwhile, and a click on it is a leave. The sleep is no presence, whichever comes first: the leave
// ends the session no later than the keep-alive would have, at the last presence before the sleep.
TEST_F(SeatingAfterSleep, ALeaveBeforeTheKeepaliveNoticesDoesNotCountTheSleep) {
    Seating seating(app_, SeatingTexts{});
    ASSERT_TRUE(seating.seat(parse_iso("2024-05-01T08:59:00"), false));
    const int64_t id = *app_->session_holder.get();
    app_->storage->touch_session(id, parse_iso("2024-05-01T09:01:00"));   // the keep-alive's last touch
    ASSERT_TRUE(seating.leave(parse_iso("2024-05-01T11:01:30"), false));  // the first click after waking

    const SessionRow row = app_->storage->all_sessions().at(0);
    ASSERT_TRUE(row.duration_sec.has_value());
    EXPECT_LE(*row.duration_sec, 120 + HEARTBEAT_SEC + static_cast<int64_t>(SUSPEND_GAP_SEC))
        << "ended at " << row.end_ts.value_or("") << ": the two hours asleep count as work";
}

}  // namespace
}  // namespace nordvella
