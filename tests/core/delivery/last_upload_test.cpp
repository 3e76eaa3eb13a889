// The time of the last successful delivery, noted for the settings window: set by a transfer that reached the shared
// folder, left alone by one that failed, and never a folder of its own made.
#include "core/delivery/last_upload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/delivery/sync.hpp"
#include "core/util/timeutil.hpp"
#include "support/fixtures.hpp"
#include "support/rclone_remote.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

class LastUpload : public test::InTempDir {};

TEST_F(LastUpload, ATransferThatArrivedIsNotedAndAFailedOneChangesNothing) {
    test::LocalRcloneRemote rclone({"team"});
    test::write_text("shot.jpg", "not really a picture");

    // No data folder (a command started elsewhere): nothing is written anywhere.
    upload_file("shot.jpg", "team", "office", false);
    EXPECT_FALSE(fs::exists("data"));
    EXPECT_EQ(last_upload_time(), std::nullopt);

    fs::create_directories("data");
    EXPECT_THROW(upload_file("shot.jpg", "nosuchremote", "office", false), RcloneError);
    EXPECT_EQ(last_upload_time(), std::nullopt);

    upload_file("shot.jpg", "team", "office", false);
    const auto noted = last_upload_time();
    ASSERT_TRUE(noted);
    const auto when = try_parse_iso(*noted);
    ASSERT_TRUE(when) << *noted;
    EXPECT_LT(std::abs(seconds_between(*when, now_local())), 120);
    EXPECT_EQ(fs::status(LAST_UPLOAD_PATH).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A file that is not a time stamp is not shown as one.
    test::write_text(LAST_UPLOAD_PATH, "yesterday-ish");
    EXPECT_EQ(last_upload_time(), std::nullopt);
}

}  // namespace
}  // namespace nordvella
