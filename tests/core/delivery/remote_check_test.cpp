// The connection test of the shared folder when rclone runs out of time: the file it may have written is taken away
// again. The real remote's paths are covered by the settings window's and --check's tests.
#include "core/delivery/remote_check.hpp"

#include <gtest/gtest.h>

#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

TEST(RemoteCheck, ACopyThatRunsOutOfTimeIsFollowedByADeleteOfItsFile) {
    test::FakeCommandDir bin;
    const auto log = bin.path() / "calls.log";
    // The copy arrives, then rclone hangs until it is stopped.
    bin.add_script("rclone", "echo \"$@\" >> '" + log.string() + "'\n[ \"$1\" = copyto ] && exec sleep 60\nexit 0\n");
    test::ScopedEnv path("PATH", bin.path_with(std::getenv("PATH")));

    const auto result = check_remote("team", "office", std::chrono::seconds(2));
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find("時間内に終わりません"), std::string::npos) << result.message;

    const std::string calls = test::read_text(log.string());
    const auto copy = calls.find("copyto ");
    const auto remove = calls.find("deletefile ");
    ASSERT_NE(copy, std::string::npos) << calls;
    ASSERT_NE(remove, std::string::npos) << calls;
    // The delete names the very file the copy wrote.
    const auto target_at = calls.find("team:office/.nordvella-check-", copy);
    ASSERT_NE(target_at, std::string::npos) << calls;
    const std::string target = calls.substr(target_at, calls.find('\n', target_at) - target_at);
    EXPECT_NE(calls.find("-- " + target, remove), std::string::npos) << calls;
}

}  // namespace
}  // namespace nordvella
