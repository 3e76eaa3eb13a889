// --export-csv of the built program, as a script on an administrator's or a staff member's machine runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/records/storage.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

const std::string BOM = "\xEF\xBB\xBF";
const std::string HEAD = "日付,ユーザー,最初の着席,最後の退席,稼働時間(時間),稼働時間(h:mm),セッション数\r\n";

class ExportCsv : public ::testing::Test {
protected:
    void SetUp() override {
        // Two staff members' copies as the administrator machine holds them, and this machine's own records.
        seat("data/records/ann.db", "ann", "2026-03-02T09:00:00", "2026-03-02T12:30:00");
        seat("data/records/ken.db", "ken", "2026-03-03T10:00:00", "2026-03-03T10:45:00");
        seat("data/nordvella.db", "me", "2026-03-02T08:00:00", "2026-03-02T09:00:00");
    }
    void seat(const std::string& file, const std::string& user, const char* start, const char* end) {
        Storage db((dir_ / file).string());
        db.end_session(db.start_session(user, parse_iso(start)), parse_iso(end));
    }
    void be_admin() { test::write_text(dir_ / "config.json", R"({"role": "admin"})"); }
    test::RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), test::nordvella_binary());
        return test::run_program(args, dir_.path(), "",
                                 {{"DISPLAY", ""}, {"NORDVELLA_SYSTEM_CONFIG", (dir_ / "none.json").string()}}, 60);
    }
    test::TempDir dir_;
};

TEST_F(ExportCsv, AdministratorWritesTheTeamsRowsToStandardOutput) {
    be_admin();
    const auto r = run({"--export-csv", "2026-03-01", "2026-03-31"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, BOM + HEAD + "2026-03-02,ann,09:00:00,12:30:00,3.50,3:30,1\r\n" +
                         "2026-03-03,ken,10:00:00,10:45:00,0.75,0:45,1\r\n");
}

TEST_F(ExportCsv, StaffMachineWritesItsOwnRowsToAFileWholeAndOwnerOnly) {
    const auto r = run({"--export-csv", "2026-03-02", "2026-03-02", "out/week.csv"});
    ASSERT_EQ(r.exit_code, 1) << "the folder of FILE does not exist";
    EXPECT_NE(r.err.find("CSVを書き出せませんでした"), std::string::npos) << r.err;
    fs::create_directories(dir_ / "out");
    test::write_text(dir_ / "out/week.csv", "old");
    const auto ok = run({"--export-csv", "2026-03-02", "2026-03-02", "out/week.csv"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "");
    EXPECT_NE(ok.err.find("CSVを書き出しました: out/week.csv"), std::string::npos) << ok.err;
    EXPECT_EQ(test::read_text(dir_ / "out/week.csv"), BOM + HEAD + "2026-03-02,me,08:00:00,09:00:00,1.00,1:00,1\r\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "out/week.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "out")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u) << "a temporary file was left beside it";
}

TEST_F(ExportCsv, UnusableDatesAreRefusedInJapanese) {
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--export-csv"}, "使い方: --export-csv 開始日 終了日 [ファイル]"},
        {{"--export-csv", "2026-03-01"}, "使い方: --export-csv 開始日 終了日 [ファイル]"},
        {{"--export-csv", "2026-03-01", "2026-03-02", "a.csv", "b.csv"}, "使い方: --export-csv"},
        {{"--export-csv", "2026/03/01", "2026-03-02"}, "日付が正しくありません: 2026/03/01（YYYY-MM-DD の形で"},
        {{"--export-csv", "2026-03-01", "2026-02-30"}, "日付が正しくありません: 2026-02-30"},
        {{"--export-csv", "2026-03-05", "2026-03-01"}, "開始日 2026-03-05 が終了日 2026-03-01 より後です"},
    };
    for (const auto& c : cases) {
        const auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.said;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.said;
    }
    EXPECT_FALSE(fs::exists(dir_ / "a.csv"));
}

}  // namespace
}  // namespace nordvella
