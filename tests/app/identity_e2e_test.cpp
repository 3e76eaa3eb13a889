// Two staff machines that share one folder: who a records copy there belongs to, as the built program tells it.
#include <gtest/gtest.h>

#include "core/delivery/sync.hpp"
#include "core/records/storage.hpp"
#include "support/fixtures.hpp"
#include "support/rclone_remote.hpp"

namespace nordvella {
namespace {

using test::run_program;
namespace fs = std::filesystem;

const std::map<std::string, std::string> HEADLESS = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"QT_QPA_PLATFORM", ""}};

// One installation: its own working folder with a day of records and a configuration that sends them to the
// shared folder under `user_id`.
class Machine {
public:
    explicit Machine(const std::string& user_id, const std::string& day = "2026-01-05") {
        test::write_text(dir_ / "config.json",
                         R"({"dry_run": false, "drive_remote": "testremote", "drive_dir": "team",)"
                         R"( "user_id": ")" +
                             user_id + "\"}");
        Storage db((dir_ / "data/nordvella.db").string());
        db.start_session(user_id, std::string(day + "T09:00:00"));
    }
    test::RunResult run(const std::string& arg) const {
        auto env = HEADLESS;
        env["NORDVELLA_SYSTEM_CONFIG"] = (dir_ / "no-system-config.json").string();
        return run_program({test::nordvella_binary(), arg}, dir_.path(), "", env, 120);
    }
    std::string device_id() const { return test::read_text(dir_ / "data/device_id").substr(0, 16); }
    std::string log_text() const { return test::read_text(dir_ / "data/logs/nordvella.log"); }
    // The --check line about the records copy.
    std::string check_line() const {
        const auto r = run("--check");
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);)
            if (l.find(" 記録コピー ") != std::string::npos) return l;
        return "(no line) " + r.out;
    }

private:
    test::TempDir dir_;
};

TEST(Identity, ASecondMachineUnderTheSameIdIsRefusedAndTheFirstCopyStaysAsItWas) {
    test::LocalRcloneRemote remotes;
    const fs::path shared = remotes.root() / "team/records/staff01.db";
    Machine first("staff01", "2026-01-05"), second("staff01", "2026-01-06");

    EXPECT_NE(first.check_line().find("✅ 記録コピー       : まだありません (この端末 "), std::string::npos);
    auto r = first.run("--sync-now");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string first_copy = test::read_text(shared);
    EXPECT_EQ(records_copy_device(shared.string()), first.device_id());
    EXPECT_EQ(read_records_copy(shared.string()).sessions.at(0).date, "2026-01-05");
    EXPECT_EQ(first.check_line(), "✅ 記録コピー       : この端末 (" + first.device_id().substr(0, 8) + ") のものです");

    // The second machine is told, names both devices, and leaves the shared copy byte for byte.
    r = second.run("--sync-now");
    EXPECT_EQ(r.exit_code, 1);
    const std::string refusal = "team/records/staff01.db は別の端末 (" + first.device_id().substr(0, 8) +
                                ") のものです。この端末 (" + second.device_id().substr(0, 8) +
                                ") は上書きしません。user_id (staff01) を見直してください";
    EXPECT_NE(r.out.find(refusal), std::string::npos) << r.out;
    EXPECT_NE(second.device_id(), first.device_id());
    EXPECT_EQ(test::read_text(shared), first_copy);
    EXPECT_EQ(second.check_line(), "⚠️  記録コピー       : " + refusal);
    EXPECT_NE(second.log_text().find("[ERROR] src.sync: [sync] upload_records refused: " + refusal), std::string::npos);
    EXPECT_EQ(test::read_text(shared), first_copy);

    // The first machine goes on as before: its next copy replaces its own, and its check is all well.
    r = first.run("--sync-now");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(records_copy_device(shared.string()), first.device_id());
    EXPECT_EQ(first.check_line(), "✅ 記録コピー       : この端末 (" + first.device_id().substr(0, 8) + ") のものです");
}

TEST(Identity, ACopyFromBeforeDeviceIdsIsTakenOverOnceAndSaidSo) {
    test::LocalRcloneRemote remotes;
    const fs::path shared = remotes.root() / "team/records/staff01.db";
    fs::create_directories(shared.parent_path());
    {
        // What an earlier version left: the records without a device.
        Storage old(shared.string());
        old.start_session("staff01", std::string("2025-12-01T09:00:00"));
    }
    ASSERT_EQ(records_copy_device(shared.string()), std::nullopt);
    Machine m("staff01");
    EXPECT_NE(m.check_line().find("✅ 記録コピー       : 端末IDのない以前のコピーです。"), std::string::npos);
    const auto r = m.run("--sync-now");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(records_copy_device(shared.string()), m.device_id());
    EXPECT_EQ(read_records_copy(shared.string()).sessions.at(0).date, "2026-01-05");
    const std::string taken = "[sync] 端末IDのない記録コピーを引き継ぎます";
    EXPECT_NE(m.log_text().find(taken), std::string::npos);
    ASSERT_EQ(m.run("--sync-now").exit_code, 0);
    const std::string log = m.log_text();
    EXPECT_EQ(log.find(taken), log.rfind(taken));  // once
}

// A copy on the folder torn in the middle (an upload cut off, a sync client's half file) is nobody's records: the next
// upload replaces it, with a warning, instead of being refused or failing for good.
TEST(Identity, ATornCopyOnTheFolderIsReplacedWithAWarning) {
    test::LocalRcloneRemote remotes;
    const fs::path shared = remotes.root() / "team/records/staff01.db";
    Machine first("staff01", "2026-01-05"), second("staff01", "2026-01-06");
    ASSERT_EQ(first.run("--sync-now").exit_code, 0);
    const std::string whole = test::read_text(shared);
    test::write_text(shared, whole.substr(0, whole.size() / 3));

    const auto r = second.run("--sync-now");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(records_copy_device(shared.string()), second.device_id());
    EXPECT_EQ(read_records_copy(shared.string()).sessions.at(0).date, "2026-01-06");
    EXPECT_NE(second.log_text().find("共有フォルダの記録コピーを読めません (置き換えます)"), std::string::npos);
}

}  // namespace
}  // namespace nordvella
