#include "app/console.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/fixtures.hpp"

namespace nordvella {
namespace {

class Console : public test::InTempDir {};

TEST_F(Console, DatabaseFailureIsReportedAndTheLoopGoesOn) {
    Config cfg;
    Storage storage("r.db");
    storage.close();  // every database call now fails
    Event seated, stop;
    SessionHolder holder;
    std::istringstream in("s\ne\nq\n");
    std::ostringstream out;
    test::LogCapture cap;
    run_cli_loop(cfg, storage, seated, stop, holder, nullptr, in, out);
    const std::string text = out.str();
    EXPECT_NE(text.find("⚠️  処理に失敗しました: "), std::string::npos);
    EXPECT_NE(text.find("終了します。"), std::string::npos);  // "q" was still read
    EXPECT_TRUE(stop.is_set());
    EXPECT_FALSE(seated.is_set());  // the failed seat left the user away
    EXPECT_FALSE(holder.get().has_value());
    EXPECT_EQ(cap.count("[ERROR] nordvella.app: コンソールのコマンド処理に失敗"), 1u);
}

TEST_F(Console, StopFromAnotherInterfaceEndsTheLoopBeforeReading) {
    Config cfg;
    Storage storage("r.db");
    Event seated, stop;
    SessionHolder holder;
    stop.set();
    std::istringstream in("s\n");
    std::ostringstream out;
    run_cli_loop(cfg, storage, seated, stop, holder, nullptr, in, out);
    EXPECT_EQ(out.str(), "Nordvella CLI mode. Commands: s=seated, e=exit-seat, q=quit\n");
    EXPECT_TRUE(storage.all_sessions().empty());
}

TEST_F(Console, IdeographicSpacesAroundACommandAreBlanksToo) {
    Config cfg;
    Storage storage("r.db");
    Event seated, stop;
    SessionHolder holder;
    // U+3000 as a Japanese input method types it, alone and mixed with ASCII blanks.
    std::istringstream in("\u3000S\u3000\n \u3000e \n\u3000\u3000\nq\u3000\n");
    std::ostringstream out;
    run_cli_loop(cfg, storage, seated, stop, holder, nullptr, in, out);
    const std::string text = out.str();
    EXPECT_NE(text.find("着席しました。"), std::string::npos) << text;
    EXPECT_NE(text.find("退席しました。"), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown command. Use s / e / q."), std::string::npos);  // blanks alone are no command
    EXPECT_TRUE(stop.is_set());
    ASSERT_EQ(storage.all_sessions().size(), 1u);
    EXPECT_TRUE(storage.all_sessions()[0].end_ts.has_value());
}

}  // namespace
}  // namespace nordvella
