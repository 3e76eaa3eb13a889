// ctest-labels: threads
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "core/delivery/sync.hpp"
#include "core/records/sqlite.hpp"
#include "core/records/storage.hpp"
#include "core/util/unicode.hpp"
#include "platform/process.hpp"
#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"
#include "support/rclone_remote.hpp"

namespace nordvella {
namespace {

using test::FakeCommandDir;
using test::InTempDir;
using test::LocalRcloneRemote;
using test::LogCapture;
using test::read_text;
using test::ScopedEnv;
using test::write_text;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const char* const SHOT = "data/screenshots/staff01_20240501_090000_mon0.jpg";

// A real records database with `sessions` sessions.
void make_records(const fs::path& p, int sessions = 1) {
    Storage db(p.string());
    for (int i = 0; i < sessions; ++i) db.start_session("staff01", std::string("2024-05-01T09:00:00"));
    db.close();
}

size_t sessions_in(const fs::path& p) {
    Storage db(p.string());
    const size_t n = db.all_sessions().size();
    db.close();
    return n;
}

// The calls with the local snapshot's unique name written as "<snapshot>".
std::vector<Args> snapshot_named(std::vector<Args> calls) {
    for (auto& call : calls)
        for (auto& a : call)
            if (a.find(".snapshot-") != std::string::npos && a.size() > 4 && a.substr(a.size() - 4) == ".tmp")
                a = "<snapshot>";
    return calls;
}

// No snapshot is left beside the database.
bool no_snapshot_left(const fs::path& folder) {
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().find(".snapshot-") != std::string::npos) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The safe user id

TEST(SafeUserId, KeepsLettersNumbersDashAndUnderscore) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"staff.01", "staff_01"},
        {"", "user"},
        {"営業 01", "営業_01"},
        {"staff01", "staff01"},
        {"-a_b-", "-a_b-"},
        {"..", "__"},
        {"../../etc/passwd", "______etc_passwd"},
        {"a\\b/c:d", "a_b_c_d"},
        {"$(rm -rf ~);`x`'\"", "__rm_-rf_____x___"},
        {"カナかな漢字ｶﾅ", "カナかな漢字ｶﾅ"},
        {"Ωmega_Ünïcode", "Ωmega_Ünïcode"},
        {"٣٤Ⅻ½", "٣٤Ⅻ½"},             // Arabic-Indic digits (Nd), a Roman numeral (Nl), a fraction (No)
        {"山田　太郎", "山田_太郎"},  // the ideographic space is no letter
        {"a😀b", "a_b"},
        {"e\xCC\x81", "e_"},  // a combining accent is a mark, not a letter
        {"a\xFF"
         "b",
         "a_b"},  // a stray byte becomes one "_"
        {"。、", "__"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_user_id(c.in), c.out) << c.in;
}

TEST(SafeUserId, LetterAndNumberTableIsWellFormed) {
    ASSERT_GT(UNICODE_ALNUM_RANGE_COUNT, 100u);
    for (size_t i = 0; i < UNICODE_ALNUM_RANGE_COUNT; ++i) {
        EXPECT_LE(UNICODE_ALNUM_RANGES[i].first, UNICODE_ALNUM_RANGES[i].last) << i;
        // Sorted and apart: a binary search relies on it.
        if (i > 0) {
            EXPECT_LT(UNICODE_ALNUM_RANGES[i - 1].last + 1, UNICODE_ALNUM_RANGES[i].first) << i;
        }
    }
    for (char32_t cp : {U'A', U'z', U'0', U'9', U'ª', U'あ', U'ア', U'漢', U'ｱ', U'٣', U'Ⅻ', U'𝟘', U'𠀀'})
        EXPECT_TRUE(is_letter_or_number(cp)) << static_cast<uint32_t>(cp);
    for (char32_t cp :
         {U' ', U'.', U'/', U'-', U'_', U'@', U'、', U'。', U'\u3000', U'\u0301', U'😀', char32_t(0x10FFFF)})
        EXPECT_FALSE(is_letter_or_number(cp)) << static_cast<uint32_t>(cp);
}

// ---------------------------------------------------------------------------------------------------------
// Practice mode and an empty remote: nothing runs

class SyncTest : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        fake_.add_recorder("rclone");
    }
    // A fake rclone first on the search path (nothing else on it).
    std::unique_ptr<ScopedEnv> use_fake_only() { return std::make_unique<ScopedEnv>("PATH", fake_.path_with()); }
    // No rclone at all.
    std::unique_ptr<ScopedEnv> use_no_rclone() { return std::make_unique<ScopedEnv>("PATH", empty_.str()); }
    std::vector<Args> rclone_calls() const { return fake_.calls("rclone"); }

    FakeCommandDir fake_;
    test::TempDir empty_;
    LogCapture log_;
};

TEST_F(SyncTest, PracticeResultsRunNothing) {
    auto path = use_fake_only();
    write_text("data/nordvella.db", "db");
    const struct {
        std::string what, result;
    } cases[] = {
        {upload_file(SHOT, "", "nordvella", false), "DRYRUN://no-remote/nordvella/staff01_20240501_090000_mon0.jpg"},
        {upload_file(SHOT, "gdrive", "nordvella", true), "DRYRUN://gdrive/nordvella/staff01_20240501_090000_mon0.jpg"},
        {upload_file(SHOT, "", "", false), "DRYRUN://no-remote//staff01_20240501_090000_mon0.jpg"},
        {upload_records("data/nordvella.db", "gdrive", "nordvella", "staff.01", true),
         "DRYRUN://gdrive/nordvella/records/staff_01.db"},
        {upload_records("data/nordvella.db", "", "nordvella", "", false),
         "DRYRUN://no-remote/nordvella/records/user.db"},
        // Practice mode answers before the database file is looked at.
        {upload_records("missing.db", "gdrive", "team", "営業 01", true), "DRYRUN://gdrive/team/records/営業_01.db"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.what, c.result);
    EXPECT_TRUE(log_.contains("[INFO] src.sync: [sync] dry_run upload: " + std::string(SHOT) +
                              " -> DRYRUN://no-remote/nordvella/staff01_20240501_090000_mon0.jpg"));
    EXPECT_TRUE(log_.contains(
        "[INFO] src.sync: [sync] dry_run upload_records: missing.db -> DRYRUN://gdrive/team/records/営業_01.db"));

    EXPECT_EQ(purge_remote_old("gdrive", "nordvella", 60, true, PurgeScope::own_files, "staff01"), 0);
    EXPECT_EQ(purge_remote_old("", "nordvella", 60, false, PurgeScope::remote_wide, "staff01"), 0);
    EXPECT_TRUE(
        log_.contains("[INFO] src.sync: [sync] dry_run purge_remote_old: remote=gdrive/nordvella, retention_days=60"));
    EXPECT_TRUE(log_.contains("[WARNING] src.sync: [sync] purge_remote_old: remote が未設定のためスキップ"));

    EXPECT_EQ(download_records("gdrive", "nordvella", "data/records", true), Args{});
    EXPECT_EQ(download_records("", "nordvella", "data/records", false), Args{});
    EXPECT_TRUE(fs::is_directory("data/records"));
    EXPECT_EQ(log_.count("[INFO] src.sync: [sync] dry_run download_records: ローカルの records のみ使用"), 2u);

    EXPECT_TRUE(rclone_calls().empty());
}

TEST_F(SyncTest, PracticeModeNeedsNoRclone) {
    auto path = use_no_rclone();
    EXPECT_FALSE(rclone_available());
    EXPECT_EQ(purge_remote_old("", "nordvella", 60, true, PurgeScope::own_files, "staff01"), 0);
    EXPECT_TRUE(
        log_.contains("[INFO] src.sync: [sync] dry_run purge_remote_old: remote=/nordvella, retention_days=60"));
    EXPECT_EQ(upload_file(SHOT, "gdrive", "nordvella", true),
              "DRYRUN://gdrive/nordvella/staff01_20240501_090000_mon0.jpg");
}

// ---------------------------------------------------------------------------------------------------------
// rclone missing

TEST_F(SyncTest, MissingRclone) {
    auto path = use_no_rclone();
    write_text("data/nordvella.db", "db");
    write_text("data/records/b.db", "b");
    write_text("data/records/a.db", "a");

    try {
        upload_file(SHOT, "gdrive", "nordvella", false);
        FAIL() << "no failure";
    } catch (const RcloneNotFound& e) {
        EXPECT_STREQ(e.what(), "rclone が見つかりません。rclone をインストールしてください。");
    }
    EXPECT_THROW(upload_records("data/nordvella.db", "gdrive", "nordvella", "staff01", false), RcloneNotFound);
    // A missing database is answered before rclone is looked for.
    EXPECT_EQ(upload_records("nothing.db", "gdrive", "nordvella", "staff01", false), "");

    EXPECT_EQ(download_records("gdrive", "nordvella", "data/records", false),
              (Args{(fs::path("data/records") / "a.db").string(), (fs::path("data/records") / "b.db").string()}));
    EXPECT_TRUE(log_.contains("[WARNING] src.sync: [sync] download_records: rclone 無し。ローカルの records のみ使用"));

    EXPECT_EQ(purge_remote_old("gdrive", "nordvella", 60, false, PurgeScope::own_files, "staff01"), 0);
    EXPECT_TRUE(log_.contains("[ERROR] src.sync: [sync] purge_remote_old: rclone が見つかりません"));
}

TEST_F(SyncTest, AvailabilityFollowsTheSearchPath) {
    FakeCommandDir odd;
    write_text(odd.path() / "rclone", "not executable");
    {
        ScopedEnv path("PATH", odd.str());
        EXPECT_FALSE(rclone_available());
    }
    {
        ScopedEnv path("PATH", odd.str() + ":" + fake_.str());
        EXPECT_TRUE(rclone_available());
    }
}

TEST_F(SyncTest, MissingDatabaseRunsNothing) {
    auto path = use_fake_only();
    EXPECT_EQ(upload_records("data/nordvella.db", "gdrive", "nordvella", "staff01", false), "");
    EXPECT_TRUE(log_.contains("[WARNING] src.sync: [sync] upload_records: DBが存在しません: data/nordvella.db"));
    EXPECT_TRUE(rclone_calls().empty());
}

TEST_F(SyncTest, RecordsCopiesFromSeveralThreadsNeverOverlap) {
    // This rclone fails when another copy is still running: it holds a lock folder while it "copies".
    FakeCommandDir racy;
    const fs::path lock = fs::current_path() / "copy.lock";
    racy.add_script("rclone", "/bin/mkdir '" + lock.string() +
                                  "' 2>/dev/null || { echo overlap >&2; exit 9; }\n"
                                  "/bin/sleep 0.2\n/bin/rmdir '" +
                                  lock.string() + "'\nexit 0\n");
    ScopedEnv path("PATH", racy.path_with());
    make_records("data/nordvella.db");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            try {
                upload_records("data/nordvella.db", "gdrive", "nordvella", "staff01", false);
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(log_.contains("upload_records failed"));
}

// ---------------------------------------------------------------------------------------------------------
// Command lines and failures, with a fake rclone that records its arguments

TEST_F(SyncTest, CommandLinesInTheirOrder) {
    auto path = use_fake_only();
    make_records("data/nordvella.db");
    fake_.set_reply("rclone", "lsjson", 0, "[]");
    EXPECT_EQ(upload_file(SHOT, "gdrive", "nordvella", false), "gdrive:nordvella/staff01_20240501_090000_mon0.jpg");
    EXPECT_EQ(upload_records("data/nordvella.db", "gdrive", "nordvella", "staff.01", false),
              "gdrive:nordvella/records/staff_01.db");
    download_records("gdrive", "nordvella", "data/records", false);
    purge_remote_old("gdrive", "nordvella", 45, false, PurgeScope::own_files, "staff_01");
    purge_remote_old("gdrive", "nordvella", 45, false, PurgeScope::remote_wide, "staff.01");
    download_thumbnails("gdrive", "nordvella", "data/records/shots", 7, false);
    const std::vector<Args> expected = {
        {"copyto", SHOT, "gdrive:nordvella/staff01_20240501_090000_mon0.jpg"},
        // Whose copy is there already: none.
        {"lsjson", "--files-only", "gdrive:nordvella/records", "--include", "/staff_01.db"},
        // A snapshot travels under a name that is never fetched, then replaces the copy in one move.
        {"copyto", "<snapshot>", "gdrive:nordvella/records/staff_01.db.uploading"},
        {"moveto", "gdrive:nordvella/records/staff_01.db.uploading", "gdrive:nordvella/records/staff_01.db"},
        // The copy as it arrived, remembered so that the next upload need not fetch it.
        {"lsjson", "--files-only", "gdrive:nordvella/records", "--include", "/staff_01.db"},
        // The copies are listed with their sizes first: rclone passes over one above the limit without a word.
        {"lsjson", "--files-only", "gdrive:nordvella/records"},
        {"copy", "gdrive:nordvella/records", "data/records/.incoming", "--include", "*.db", "--max-size", "536870912B"},
        // A staff machine lists the old files directly in the folder and in its own folder; nothing old is listed,
        // so nothing is deleted.
        {"lsjson", "--files-only", "--min-age", "45d", "gdrive:nordvella"},
        {"lsjson", "--files-only", "--min-age", "45d", "gdrive:nordvella/staff_01"},
        // The administrator lists everything two levels deep but the records copies.
        {"lsjson", "--files-only", "--min-age", "45d", "--recursive", "--max-depth", "2", "--exclude", "/records/**",
         "gdrive:nordvella"},
        // Thumbnails directly in the folder or in a person folder, of the window, small, only those not held yet,
        // into a staging folder.
        {"copy", "gdrive:nordvella", "data/records/.incoming-thumbnails", "--max-depth", "2", "--include",
         "*.thumb.jpg", "--max-age", "7d", "--max-size", "24576B", "--compare-dest", "data/records/shots"},
        // rclone passes over the larger ones without a word: they are listed to be named.
        {"lsjson", "--files-only", "--recursive", "--max-depth", "2", "--include", "*.thumb.jpg", "--max-age", "7d",
         "--min-size", "24577B", "gdrive:nordvella"},
    };
    EXPECT_EQ(snapshot_named(rclone_calls()), expected);
    EXPECT_NE(rclone_calls()[2][1].find("data/nordvella.db.snapshot-"), std::string::npos);
    EXPECT_TRUE(no_snapshot_left("data"));
    EXPECT_TRUE(log_.contains("[INFO] src.sync: [sync] rclone copyto: " + std::string(SHOT) +
                              " -> gdrive:nordvella/staff01_20240501_090000_mon0.jpg"));
    EXPECT_TRUE(
        log_.contains("[INFO] src.sync: [sync] upload succeeded: gdrive:nordvella/staff01_20240501_090000_mon0.jpg"));
    EXPECT_TRUE(log_.contains(
        "[INFO] src.sync: [sync] rclone copyto(records): data/nordvella.db -> gdrive:nordvella/records/staff_01.db"));
    EXPECT_TRUE(
        log_.contains("[INFO] src.sync: [sync] rclone copy(records): gdrive:nordvella/records -> data/records"));
}

TEST_F(SyncTest, OutsideTextReachesRcloneLiterally) {
    auto path = use_fake_only();
    const std::string remote = "my 'remote'\"; $(touch pwned) `id`";
    const std::string dir = "dir; $(touch pwned) 'x' \"y\" -v";
    const std::string file = "data/shot $(touch pwned);'q'.jpg";
    write_text(file, "jpg");
    make_records("-records.db");

    upload_file(file, remote, dir, false);
    upload_records("-records.db", remote, dir, "a b;$(c)", false);
    download_records(remote, dir, "-local records", false);
    purge_remote_old("-dash", dir, 60, false, PurgeScope::own_files, "-a_b");
    download_records("-dash", "nordvella", "data/records", false);

    const std::vector<Args> expected = {
        {"copyto", file, remote + ":" + dir + "/shot $(touch pwned);'q'.jpg"},
        // A leading "-" would be read as an option: "--" marks the rest as plain arguments.
        // The snapshot beside "-records.db" is named "./-records.db.snapshot-...": no option either.
        {"lsjson", "--files-only", remote + ":" + dir + "/records", "--include", "/a_b___c_.db"},
        {"copyto", "<snapshot>", remote + ":" + dir + "/records/a_b___c_.db.uploading"},
        {"moveto", remote + ":" + dir + "/records/a_b___c_.db.uploading", remote + ":" + dir + "/records/a_b___c_.db"},
        {"lsjson", "--files-only", remote + ":" + dir + "/records", "--include", "/a_b___c_.db"},
        {"lsjson", "--files-only", remote + ":" + dir + "/records"},
        {"copy", "--include", "*.db", "--max-size", "536870912B", "--", remote + ":" + dir + "/records",
         "-local records/.incoming"},
        {"lsjson", "--files-only", "--min-age", "60d", "--", "-dash:" + dir},
        {"lsjson", "--files-only", "--min-age", "60d", "--", "-dash:" + dir + "/-a_b"},
        {"lsjson", "--files-only", "--", "-dash:nordvella/records"},
        {"copy", "--include", "*.db", "--max-size", "536870912B", "--", "-dash:nordvella/records",
         "data/records/.incoming"},
    };
    EXPECT_EQ(snapshot_named(rclone_calls()), expected);
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(SyncTest, FailuresCarryStatusAndOutput) {
    auto path = use_fake_only();
    for (const char* sub : {"copyto", "copy", "lsjson", "delete"})
        fake_.set_reply("rclone", sub, 7, "partial out\xFF", "boom: 権限がありません\xC0\x80");
    make_records("data/nordvella.db");

    try {
        upload_file(SHOT, "gdrive", "nordvella", false);
        FAIL() << "no failure";
    } catch (const RcloneError& e) {
        EXPECT_EQ(e.returncode(), 7);
        // Bytes that are no UTF-8 become replacement characters (an overlong encoding is two invalid bytes).
        EXPECT_EQ(e.out(), "partial out\xEF\xBF\xBD");
        EXPECT_EQ(e.err(), "boom: 権限がありません\xEF\xBF\xBD\xEF\xBF\xBD");
        EXPECT_EQ(e.argv(), (Args{"rclone", "copyto", SHOT, "gdrive:nordvella/staff01_20240501_090000_mon0.jpg"}));
    }
    EXPECT_TRUE(log_.contains(
        "[ERROR] src.sync: [sync] rclone copyto failed: returncode=7\nstdout=partial out\xEF\xBF\xBD\nstderr=boom: "
        "権限がありません\xEF\xBF\xBD"));
    EXPECT_FALSE(log_.contains("upload succeeded"));

    EXPECT_THROW(upload_records("data/nordvella.db", "gdrive", "nordvella", "staff01", false), RcloneError);
    EXPECT_TRUE(log_.contains("[ERROR] src.sync: [sync] upload_records failed: 7\nboom: 権限がありません\xEF\xBF\xBD"));
    EXPECT_TRUE(no_snapshot_left("data"));

    // The copies already here are still listed: ".db" only, by code point (upper case first).
    for (const char* name : {"b.db", "Z.db", "a.db", "営業_01.db", "notes.txt", "a.db.bak", "x.DB"})
        write_text(fs::path("data/records") / name, name);
    const Args expected_local = {
        (fs::path("data/records") / "Z.db").string(), (fs::path("data/records") / "a.db").string(),
        (fs::path("data/records") / "b.db").string(), (fs::path("data/records") / "営業_01.db").string()};
    EXPECT_EQ(download_records("gdrive", "nordvella", "data/records", false), expected_local);
    EXPECT_TRUE(log_.contains("[ERROR] src.sync: [sync] download_records failed: 7\nboom: 権限がありません"));

    // Without the listing nothing is known to be old: nothing is deleted.
    EXPECT_EQ(purge_remote_old("gdrive", "nordvella", 60, false, PurgeScope::own_files, "staff01"), 0);
    EXPECT_EQ(log_.matching("[WARNING] src.sync: [sync] purge_remote_old: ファイル一覧の取得に失敗 - ").size(), 1u);
    EXPECT_FALSE(log_.contains("件削除完了"));
    EXPECT_EQ(rclone_calls().back()[0], "lsjson");
}

// A purge on the remote's root would reach everything on it, not only this installation's folder.
TEST_F(SyncTest, PurgeRefusesTheRemotesRoot) {
    auto path = use_fake_only();
    for (const char* dir : {"", "/", "//", ".", "./", "/./", "\\", "a/..", "a/../..", "../x"}) {
        for (const bool dry_run : {false, true}) {
            for (const auto scope : {PurgeScope::own_files, PurgeScope::remote_wide}) {
                log_.clear();
                EXPECT_EQ(purge_remote_old("gdrive", dir, 60, dry_run, scope, "staff01"), 0) << dir;
                EXPECT_EQ(log_.count("[ERROR] src.sync: [sync] purge_remote_old: drive_dir がリモートのルートを指して"
                                     "います: "),
                          1u)
                    << dir;
                EXPECT_FALSE(log_.contains("dry_run purge_remote_old")) << dir;
            }
        }
    }
    EXPECT_TRUE(rclone_calls().empty());
    for (const char* dir : {"nordvella", "/nordvella", "a/b/..", "./team", " "})
        EXPECT_FALSE(is_root_folder(dir)) << dir;
}

TEST(ShotFileOwner, OnlyTheNamesShotsAndThumbnailsGet) {
    const struct {
        const char* name;
        const char* owner;
    } cases[] = {
        {"staff01_20240501_090000_mon0.jpg", "staff01"},
        {"staff01_20240501_090000_mon0.thumb.jpg", "staff01"},
        {"staff_01_20240501_090000_mon12.jpg", "staff_01"},
        {"staff_20240501_090000_mon0_20240601_100000_mon1.jpg", "staff_20240501_090000_mon0"},
        {"営業_01_20240501_090000_mon0_proof.jpg", "営業_01"},
        {"a_20240501_090000_mon0_proof_3.thumb.jpg", "a"},
        {"-x-_20240501_090000_mon0.jpg", "-x-"},
        {"_20240501_090000_mon0.jpg", ""},           // nobody
        {"staff01_2024050_090000_mon0.jpg", ""},     // a short date
        {"staff01_20240501_090000_mon.jpg", ""},     // no monitor number
        {"staff01_20240501_090000_mon0.png", ""},    // no JPEG
        {"staff01_20240501_090000_mon0_x.jpg", ""},  // something else after the monitor
        {"st.aff_20240501_090000_mon0.jpg", ""},     // no safe user id makes a "."
        {"a b_20240501_090000_mon0.jpg", ""},
        {"*_20240501_090000_mon0.jpg", ""},
        {"records/x.db", ""},
        {"notes.txt", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(shot_file_owner(c.name), c.owner) << c.name;
    EXPECT_EQ(person_folder("nordvella", "staff.01"), "nordvella/staff_01");
    EXPECT_EQ(person_folder("team dir", ""), "team dir/user");
}

// ---------------------------------------------------------------------------------------------------------
// The real rclone against local remotes

class RealRcloneTest : public InTempDir {
protected:
    LogCapture log_;
};

TEST_F(RealRcloneTest, UploadAndDownload) {
    LocalRcloneRemote remotes;
    const fs::path root = remotes.root();
    ASSERT_TRUE(rclone_available());

    // A screenshot.
    write_text(SHOT, "jpeg bytes");
    EXPECT_EQ(upload_file(SHOT, "testremote", "nordvella", false),
              "testremote:nordvella/staff01_20240501_090000_mon0.jpg");
    EXPECT_EQ(read_text(root / "nordvella/staff01_20240501_090000_mon0.jpg"), "jpeg bytes");

    // A real records database under the safe user id; an upload replaces the previous copy.
    {
        Storage db("data/nordvella.db");
        db.start_session("staff.01", std::string("2024-05-01T09:00:00"));
        db.checkpoint();
    }
    EXPECT_EQ(upload_records("data/nordvella.db", "testremote", "nordvella", "staff.01", false),
              "testremote:nordvella/records/staff_01.db");
    {
        Storage db("data/nordvella.db");
        db.start_session("staff.01", std::string("2024-05-02T09:00:00"));
        db.checkpoint();
    }
    upload_records("data/nordvella.db", "testremote", "nordvella", "staff.01", false);
    EXPECT_EQ(sessions_in(root / "nordvella/records/staff_01.db"), 2u);
    EXPECT_FALSE(fs::exists(root / "nordvella/records/staff_01.db.uploading"));
    EXPECT_TRUE(no_snapshot_left("data"));
    EXPECT_EQ(upload_records("data/nordvella.db", "testremote", "nordvella", "営業 01", false),
              "testremote:nordvella/records/営業_01.db");
    write_text(root / "nordvella/records/notes.txt", "not a records copy");

    // Back into the records folder, beside a copy that is only local.
    write_text("data/records/old.db", "old");
    const fs::path rec = "data/records";
    EXPECT_EQ(download_records("testremote", "nordvella"),
              (Args{(rec / "old.db").string(), (rec / "staff_01.db").string(), (rec / "営業_01.db").string()}));
    EXPECT_FALSE(fs::exists(rec / "notes.txt"));
    {
        Storage copy((rec / "staff_01.db").string());
        EXPECT_EQ(copy.all_sessions().size(), 2u);
    }
}

// One shared folder as three machines and people who left use it: what each kind of purge deletes, by name.
TEST_F(RealRcloneTest, EachMachinePurgesOnlyWhatItMayDelete) {
    LocalRcloneRemote remotes;
    const fs::path root = remotes.root() / "nordvella";
    const auto now = fs::file_time_type::clock::now();
    const struct {
        const char* path;
        bool old;
        bool staff_purges;  // the purge of the staff machine of "staff_01" deletes it
        bool admin_purges;  // the administrator's purge deletes it
    } files[] = {
        // Its own shots and thumbnails, in its folder and directly in the folder (an earlier version).
        {"staff_01/staff_01_20240101_090000_mon0.jpg", true, true, true},
        {"staff_01/staff_01_20240101_090000_mon0.thumb.jpg", true, true, true},
        {"staff_01_20240101_090000_mon1.jpg", true, true, true},
        {"staff_01_20240101_090000_mon1.thumb.jpg", true, true, true},
        {"staff_01/staff_01_20240601_090000_mon0.jpg", false, false, false},  // not old yet
        // A colleague whose id begins like its own, and one who left long ago.
        {"staff_01_x/staff_01_x_20240101_090000_mon0.jpg", true, false, true},
        {"staff_01_x_20240101_090000_mon0.jpg", true, false, true},
        {"gone/gone_20240101_090000_mon0.jpg", true, false, true},
        {"gone_20240101_090000_mon0.thumb.jpg", true, false, true},
        // Never the program's to delete: records copies, other files, a shot in someone else's folder or deeper.
        {"records/staff_01.db", true, false, false},
        {"records/gone.db", true, false, false},
        {"records/records_20240101_090000_mon0.jpg", true, false, false},
        {"notes.txt", true, false, false},
        {"staff_01/notes.txt", true, false, false},
        {"gone/staff_01_20240101_090000_mon0.jpg", true, false, false},
        {"staff_01/sub/staff_01_20240101_090000_mon0.jpg", true, false, false},
    };
    for (const auto& f : files) {
        write_text(root / f.path, f.path);
        if (f.old) fs::last_write_time(root / f.path, now - std::chrono::hours(24 * 90));
    }
    const auto count = [&](bool admin) {
        int n = 0;
        for (const auto& f : files) n += admin ? f.admin_purges : f.staff_purges;
        return n;
    };

    // An id the folder writes differently ("staff.01" and "staff_01" share a name there) deletes nothing and says
    // who does.
    EXPECT_EQ(purge_remote_old("testremote", "nordvella", 60, false, PurgeScope::own_files, "staff.01"), 0);
    for (const auto& f : files) EXPECT_TRUE(fs::exists(root / f.path)) << f.path;
    EXPECT_EQ(log_.count("[WARNING] src.sync: [sync] purge_remote_old: ユーザーID 'staff.01' は共有フォルダでは "
                         "'staff_01' と書かれるため"),
              1u);
    EXPECT_TRUE(log_.contains("古いショットは管理者のパージが削除します"));

    EXPECT_EQ(purge_remote_old("testremote", "nordvella", 60, false, PurgeScope::own_files, "staff_01"), count(false));
    for (const auto& f : files) EXPECT_EQ(fs::exists(root / f.path), !f.staff_purges) << f.path;
    EXPECT_TRUE(
        log_.contains("[INFO] src.sync: [sync] rclone delete --min-age 60d testremote:nordvella (自分のファイル "
                      "対象 4 件)"));
    EXPECT_TRUE(log_.contains("[INFO] src.sync: [sync] purge_remote_old: 4 件削除完了"));
    // Nothing of its own is old any more: nothing is deleted, and an own folder that is not there is no failure.
    EXPECT_EQ(purge_remote_old("testremote", "nordvella", 60, false, PurgeScope::own_files, "staff_01"), 0);
    EXPECT_EQ(purge_remote_old("testremote", "nordvella", 60, false, PurgeScope::own_files, "newcomer"), 0);
    EXPECT_FALSE(log_.contains("ファイル一覧の取得に失敗"));

    EXPECT_EQ(purge_remote_old("testremote", "nordvella", 60, false, PurgeScope::remote_wide, "admin"),
              count(true) - count(false));
    for (const auto& f : files) EXPECT_EQ(fs::exists(root / f.path), !f.admin_purges) << f.path;
    EXPECT_TRUE(fs::is_directory(root / "gone"));  // folders stay
}

TEST(ThumbnailName, BesideItsShotNeverAShotOrARecordsCopy) {
    EXPECT_EQ(thumbnail_name("staff01_20240501_090000_mon0.jpg"), "staff01_20240501_090000_mon0.thumb.jpg");
    EXPECT_EQ(thumbnail_name("odd"), "odd.thumb.jpg");
    for (const char* name : {"a.thumb.jpg", "staff01_20240501_090000_mon0_proof.thumb.jpg"})
        EXPECT_TRUE(is_thumbnail_name(name)) << name;
    for (const char* name :
         {".thumb.jpg", ".a.thumb.jpg", "a.jpg", "a.db", "sub/a.thumb.jpg", "a\\b.thumb.jpg", "a.thumb.jpg.partial"})
        EXPECT_FALSE(is_thumbnail_name(name)) << name;
}

TEST_F(RealRcloneTest, ThumbnailsOfTheWindowOnlyNewWholeAndSmall) {
    LocalRcloneRemote remotes;
    const fs::path remote = remotes.root() / "nordvella";
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0") + std::string(2000, 'x') + "\xFF\xD9";
    const auto now = fs::file_time_type::clock::now();
    const struct {
        const char* name;
        std::string bytes;
        int age_days;
        bool kept;
    } files[] = {
        {"a_20240501_090000_mon0.thumb.jpg", jpeg, 0, true},
        {"b_20240501_090000_mon0.thumb.jpg", jpeg, 6, true},
        {"c_20240501_090000_mon0.thumb.jpg", jpeg, 9, false},                  // before the window
        {"d_20240501_090000_mon0.thumb.jpg", jpeg.substr(0, 1000), 0, false},  // torn
        {"e_20240501_090000_mon0.thumb.jpg", "<html>", 0, false},              // no JPEG
        {"f_20240501_090000_mon0.thumb.jpg", jpeg + std::string(THUMBNAIL_MAX_BYTES, 'x') + "\xFF\xD9", 0, false},
        {"g_20240501_090000_mon0.jpg", jpeg, 0, false},  // a shot
        {"records/g.db", "records", 0, false},
        {"sub/deep/h_20240501_090000_mon0.thumb.jpg", jpeg, 0, false},  // below a person folder
    };
    for (const auto& f : files) {
        write_text(remote / f.name, f.bytes);
        fs::last_write_time(remote / f.name, now - std::chrono::hours(24 * f.age_days + 1));
    }
    const fs::path shots = "data/records/shots";
    // Practice mode fetches nothing.
    EXPECT_EQ(download_thumbnails("testremote", "nordvella", shots.string(), 7, true), 0);
    EXPECT_TRUE(fs::is_empty(shots));

    EXPECT_EQ(download_thumbnails("testremote", "nordvella", shots.string(), 7, false), 2);
    for (const auto& f : files) EXPECT_EQ(fs::exists(shots / fs::path(f.name).filename()), f.kept) << f.name;
    // The one above the limit never travels (it would arrive in the staging folder and be dropped there, named as
    // unusable); it is named as too large instead.
    EXPECT_EQ(log_.count(fmt::format("[WARNING] src.sync: [sync] 大きすぎるサムネイルは取得しません: "
                                     "f_20240501_090000_mon0.thumb.jpg ({} バイト、上限 {} バイト)",
                                     files[5].bytes.size(), THUMBNAIL_MAX_BYTES)),
              1u)
        << ::testing::PrintToString(log_.lines());
    EXPECT_FALSE(log_.contains("取得したサムネイルを使えないため削除します: f_"));
    EXPECT_EQ(fs::status(shots / files[0].name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Only new files come next time; a thumbnail that has left the window is dropped here too.
    write_text(remote / "i_20240501_090000_mon0.thumb.jpg", jpeg);
    for (const fs::path& aged : {shots / files[1].name, remote / files[1].name})
        fs::last_write_time(aged, now - std::chrono::hours(24 * 9));
    EXPECT_EQ(download_thumbnails("testremote", "nordvella", shots.string(), 7, false), 1);
    EXPECT_TRUE(fs::exists(shots / "i_20240501_090000_mon0.thumb.jpg"));
    EXPECT_FALSE(fs::exists(shots / files[1].name));
    EXPECT_EQ(download_thumbnails("testremote", "nordvella", shots.string(), 7, false), 0);
}

// Thumbnails of both layouts: directly in the folder (earlier versions) and in person folders, each kept where it
// was; only folders named like a safe user id are person folders.
TEST_F(RealRcloneTest, ThumbnailsOfBothLayoutsKeepTheirPlace) {
    LocalRcloneRemote remotes;
    const fs::path remote = remotes.root() / "nordvella";
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0") + std::string(2000, 'x') + "\xFF\xD9";
    const struct {
        const char* remote_path;
        const char* local_path;  // nullptr: not taken
    } files[] = {
        {"bob_20240501_090000_mon0.thumb.jpg", "bob_20240501_090000_mon0.thumb.jpg"},
        {"alice/alice_20240501_090000_mon0.thumb.jpg", "alice/alice_20240501_090000_mon0.thumb.jpg"},
        {"営業_01/営業_01_20240501_090000_mon0.thumb.jpg", "営業_01/営業_01_20240501_090000_mon0.thumb.jpg"},
        {"a.b/a_20240501_090000_mon0.thumb.jpg", nullptr},
        {".hidden/a_20240501_090000_mon0.thumb.jpg", nullptr},
        {"alice/deep/alice_20240501_090000_mon1.thumb.jpg", nullptr},
        {"alice/alice_20240501_090000_mon0.jpg", nullptr},
    };
    for (const auto& f : files) write_text(remote / f.remote_path, jpeg);
    const fs::path shots = "data/records/shots";
    EXPECT_EQ(download_thumbnails("testremote", "nordvella", shots.string(), 7, false), 3);
    size_t found = 0;
    for (const auto& e : fs::recursive_directory_iterator(shots)) found += e.is_regular_file();
    EXPECT_EQ(found, 3u);
    for (const auto& f : files) {
        if (f.local_path) {
            EXPECT_EQ(read_text(shots / f.local_path), jpeg) << f.local_path;
        }
    }
    EXPECT_FALSE(fs::exists("data/records/.incoming-thumbnails/alice"));

    // A torn one in a person folder is fetched again, one that left the window is removed.
    write_text(shots / files[1].local_path, jpeg.substr(0, 100));
    fs::last_write_time(shots / files[2].local_path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 9));
    fs::last_write_time(remote / files[2].remote_path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 9));
    EXPECT_EQ(download_thumbnails("testremote", "nordvella", shots.string(), 7, false), 1);
    EXPECT_EQ(read_text(shots / files[1].local_path), jpeg);
    EXPECT_FALSE(fs::exists(shots / files[2].local_path));
}

// rclone writes a local file in place under its own name: a fetch cut off with the program (kill, power loss)
// leaves a torn thumbnail there. The next fetch must not keep it in place of the whole one the folder holds.
TEST_F(RealRcloneTest, ThumbnailTornByAnEarlierFetchIsReplaced) {
    LocalRcloneRemote remotes;
    const fs::path remote = remotes.root() / "nordvella";
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0") + std::string(2000, 'x') + "\xFF\xD9";
    const std::string name = "a_20240501_090000_mon0.thumb.jpg";
    write_text(remote / name, jpeg);
    const fs::path shots = "data/records/shots";
    write_text(shots / name, jpeg.substr(0, 700));  // what the cut-off fetch left
    // Files that are not thumbnails are never removed, beside the thumbnails or beside their folder; what an earlier
    // run left in the staging folder is.
    const fs::path staged = "data/records/.incoming-thumbnails/b_20240501_090000_mon0.thumb.jpg";
    write_text(staged, jpeg.substr(0, 10));
    for (const fs::path& kept : {shots / "notes.txt", fs::path("data/records/a.db")}) write_text(kept, "x");
    EXPECT_EQ(download_thumbnails("testremote", "nordvella", shots.string(), 7, false), 1);
    EXPECT_EQ(read_text(shots / name).size(), jpeg.size()) << "the torn thumbnail stays";
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(shots / staged.filename()));
    for (const fs::path& kept : {shots / "notes.txt", fs::path("data/records/a.db")}) EXPECT_TRUE(fs::exists(kept));
}

TEST_F(RealRcloneTest, UnusualNamesArriveWhereTheySay) {
    // Remote names may hold spaces and start with "-"; folders may hold any text.
    LocalRcloneRemote remotes({"my remote", "-dash"});
    const std::string dir = "team dir; $(touch pwned) 'q' \"dq\" -v";
    write_text("-shot.jpg", "dash shot");
    make_records("data/nordvella.db");

    EXPECT_EQ(upload_file("-shot.jpg", "my remote", dir, false), "my remote:" + dir + "/-shot.jpg");
    EXPECT_EQ(read_text(remotes.root("my remote") / dir / "-shot.jpg"), "dash shot");
    EXPECT_EQ(upload_records("data/nordvella.db", "-dash", dir, "a b", false), "-dash:" + dir + "/records/a_b.db");
    EXPECT_EQ(sessions_in(remotes.root("-dash") / dir / "records/a_b.db"), 1u);
    EXPECT_EQ(download_records("-dash", dir, "-local", false), (Args{(fs::path("-local") / "a_b.db").string()}));
    EXPECT_EQ(sessions_in("-local/a_b.db"), 1u);
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(RealRcloneTest, CommandFailuresFromRclone) {
    LocalRcloneRemote remotes;
    // A local file that does not exist is left to rclone, which fails.
    try {
        upload_file("data/screenshots/missing.jpg", "testremote", "nordvella", false);
        FAIL() << "no failure";
    } catch (const RcloneError& e) {
        EXPECT_NE(e.returncode(), 0);
        EXPECT_FALSE(e.err().empty());
    }
    EXPECT_EQ(log_.count("[ERROR] src.sync: [sync] rclone copyto failed: returncode="), 1u);

    // A remote that is not configured.
    write_text("data/records/local.db", "x");
    EXPECT_EQ(download_records("nosuchremote", "nordvella"), (Args{(fs::path("data/records") / "local.db").string()}));
    EXPECT_EQ(log_.count("[ERROR] src.sync: [sync] download_records failed: "), 1u);
    EXPECT_EQ(purge_remote_old("nosuchremote", "nordvella", 60, false, PurgeScope::own_files, "staff01"), 0);
    EXPECT_EQ(log_.count("[WARNING] src.sync: [sync] purge_remote_old: ファイル一覧の取得に失敗 - "), 1u);
}

// A records database of about two megabytes, so that a throttled transfer takes a while.
void make_big_records(const fs::path& p) {
    make_records(p);
    sql::Db db(p.string());
    db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO screenshots (session_id, user_id, ts, path, monitor, drive_url, diff_score, date) "
        "SELECT 1, 'staff01', '2024-05-01T09:00:00', printf('%080d.jpg', i), 0, 'x', 0.0, '2024-05-01' FROM n");
}

// "ok" when the file opens as a records database and passes SQLite's quick check.
std::string quick_check(const fs::path& p) {
    sql::Db db(p.string());
    sql::Stmt st(db, "PRAGMA quick_check");
    return st.step() ? st.get_text(0) : "no answer";
}

// The pid of a running child of this process named `comm`, or 0.
int child_named(const std::string& comm) {
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = read_text(e.path() / "stat");
        } catch (...) {
            continue;
        }
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (stat.substr(open + 1, close - open - 1) == comm && ppid == ::getpid() && state != 'Z')
            return std::stoi(name);
    }
    return 0;
}

// A slow transfer while the program keeps writing the database: the copy still arrives, whole.
TEST_F(RealRcloneTest, ThrottledRecordsUploadWhileTheDatabaseIsWritten) {
    LocalRcloneRemote remotes;
    const fs::path copy = remotes.root() / "nordvella/records/staff01.db";
    make_big_records("data/nordvella.db");
    ScopedEnv slow("RCLONE_BWLIMIT", "1M");
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        Storage db("data/nordvella.db");
        const int64_t id = db.start_session("staff01", now_local());
        while (!done) {
            db.touch_session(id, now_local());
            db.add_screenshot(id, now_local(), "/shot.jpg", "team:x", 0);
            ++writes;
            // The program writes now and then, never without pause; a writer that never lets go starves any reader.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        db.close();
    });
    std::string sent;
    try {
        sent = upload_records("data/nordvella.db", "testremote", "nordvella", "staff01", false);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();  // the writer must still be stopped and joined
    }
    EXPECT_EQ(sent, "testremote:nordvella/records/staff01.db");
    const int during = writes.load();
    done = true;
    writer.join();
    EXPECT_GT(during, 0);
    EXPECT_EQ(quick_check(copy), "ok");
    EXPECT_GE(sessions_in(copy), 1u);
    EXPECT_FALSE(fs::exists(copy.string() + ".uploading"));
    EXPECT_TRUE(no_snapshot_left("data"));
    EXPECT_FALSE(log_.contains("upload_records failed"));
}

// rclone killed in the middle of a transfer: the previous copy stays on the remote, untouched and whole.
TEST_F(RealRcloneTest, KilledRecordsTransferKeepsThePreviousCopy) {
    LocalRcloneRemote remotes;
    const fs::path copy = remotes.root() / "nordvella/records/staff01.db";
    make_big_records("data/nordvella.db");
    upload_records("data/nordvella.db", "testremote", "nordvella", "staff01", false);
    const std::string before = read_text(copy);
    make_records("data/nordvella.db", 3);  // three more sessions that the killed transfer carries

    ScopedEnv slow("RCLONE_BWLIMIT", "200k");
    auto upload = std::async(std::launch::async, [] {
        return upload_records("data/nordvella.db", "testremote", "nordvella", "staff01", false);
    });
    int pid = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The copy of the snapshot is under way once the snapshot is there (the look at the copy on the remote comes
    // before it) and rclone runs.
    auto snapshot_made = [] {
        for (const auto& e : fs::directory_iterator("data"))
            if (e.path().filename().string().find(".snapshot-") != std::string::npos) return true;
        return false;
    };
    while (std::chrono::steady_clock::now() < give_up && !(snapshot_made() && (pid = child_named("rclone"))))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(pid, 0);
    // What is being sent is the snapshot beside the database, readable by the owner only.
    int snapshots = 0;
    for (const auto& e : fs::directory_iterator("data"))
        if (e.path().filename().string().find(".snapshot-") != std::string::npos) {
            ++snapshots;
            EXPECT_EQ(e.status().permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
        }
    EXPECT_EQ(snapshots, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let some bytes through
    ::kill(pid, SIGKILL);
    EXPECT_THROW(upload.get(), RcloneError);

    EXPECT_EQ(read_text(copy), before);
    EXPECT_EQ(quick_check(copy), "ok");
    EXPECT_EQ(sessions_in(copy), 1u);
    EXPECT_TRUE(no_snapshot_left("data"));
    EXPECT_EQ(log_.count("[ERROR] src.sync: [sync] upload_records failed: "), 1u);

    // The next upload replaces it with the whole new copy.
    unsetenv("RCLONE_BWLIMIT");
    upload_records("data/nordvella.db", "testremote", "nordvella", "staff01", false);
    EXPECT_EQ(sessions_in(copy), 4u);
}

// A records copy larger than the limit is not fetched: it is named in a warning and the last good copy of it stays,
// while the others come as usual. The limit is lowered here rather than half a gigabyte written.
TEST_F(RealRcloneTest, OversizedRecordsCopyIsNotFetchedAndTheLastGoodOneStays) {
    LocalRcloneRemote remotes;
    const fs::path remote = remotes.root() / "nordvella/records";
    const fs::path rec = "data/records";
    make_records(remote / "small.db");
    make_big_records(remote / "big.db");  // about two megabytes
    const uint64_t limit = 1024 * 1024;
    EXPECT_EQ(download_records("testremote", "nordvella", rec.string(), false, 4 * limit),
              (Args{(rec / "big.db").string(), (rec / "small.db").string()}));
    const std::string good = read_text(rec / "big.db");
    EXPECT_EQ(log_.count("前回のコピーを残します"), 0u);

    // Both change; the large one is over the limit now, and so is one that was never here.
    make_records(remote / "small.db", 2);
    make_records(remote / "big.db", 2);
    make_big_records(remote / "new.db");
    const uint64_t big_size = fs::file_size(remote / "big.db"), new_size = fs::file_size(remote / "new.db");
    ASSERT_GT(big_size, limit);
    {
        // rclone gives up, loudly, once it has carried more than this: nothing over the limit may travel.
        ScopedEnv at_most("RCLONE_MAX_TRANSFER", "512K");
        EXPECT_EQ(download_records("testremote", "nordvella", rec.string(), false, limit),
                  (Args{(rec / "big.db").string(), (rec / "small.db").string()}));
    }
    EXPECT_EQ(log_.count("download_records failed"), 0u) << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(sessions_in(rec / "small.db"), 3u);
    EXPECT_EQ(read_text(rec / "big.db"), good);
    EXPECT_EQ(log_.count(fmt::format(
                  "[WARNING] src.sync: [sync] 取得した記録コピーを使えないため前回のコピーを残します: big.db "
                  "(大きすぎます: {} バイト、上限 1048576 バイト)",
                  big_size)),
              1u)
        << ::testing::PrintToString(log_.lines());
    EXPECT_EQ(log_.count(fmt::format("前回のコピーを残します: new.db (大きすぎます: {} バイト、", new_size)), 1u);
    // Nothing over the limit was fetched, and what an earlier fetch had staged under that name is gone.
    for (const auto& e : fs::recursive_directory_iterator(rec))
        EXPECT_TRUE(!e.is_regular_file() || e.file_size() <= limit || e.path() == rec / "big.db") << e.path();

    // One that gets into the staging folder all the same (grown on its way) is never used, and removed.
    make_big_records(rec / ".incoming/planted.db");
    log_.clear();
    EXPECT_EQ(download_records("testremote", "nordvella", rec.string(), false, limit),
              (Args{(rec / "big.db").string(), (rec / "small.db").string()}));
    EXPECT_EQ(log_.count("前回のコピーを残します: planted.db (大きすぎます: "), 1u)
        << ::testing::PrintToString(log_.lines());
    EXPECT_FALSE(fs::exists(rec / ".incoming/planted.db"));
    EXPECT_EQ(read_text(rec / "big.db"), good);
}

// The copy this installation sent is only listed before the next upload, not fetched again; a copy listed otherwise
// (another device replaced it, or nothing is remembered) is fetched and checked as before.
TEST_F(RealRcloneTest, OwnCopyListedAsSentIsNotFetchedAgain) {
    LocalRcloneRemote remotes;
    const fs::path copy = remotes.root() / "nordvella/records/staff01.db";
    // The real rclone behind a wrapper that notes each command.
    FakeCommandDir wrapper;
    const fs::path noted = fs::absolute("rclone-commands.txt");
    wrapper.add_script("rclone", "printf '%s\\n' \"$1\" >> '" + noted.string() + "'\nexec " +
                                     find_executable("rclone").value() + " \"$@\"");
    ScopedEnv path("PATH", wrapper.path_with(std::getenv("PATH")));
    auto fetches = [&] {
        size_t n = 0;
        std::istringstream lines(fs::exists(noted) ? read_text(noted) : std::string());
        for (std::string line; std::getline(lines, line);) n += line == "copy";
        fs::remove(noted);
        return n;
    };
    const auto upload = [](const std::string& db) {
        return upload_records(db, "testremote", "nordvella", "staff01", false);
    };
    make_records("a/nordvella.db");
    upload("a/nordvella.db");
    EXPECT_EQ(fetches(), 0u);  // nothing there yet
    upload("a/nordvella.db");
    EXPECT_EQ(fetches(), 0u);
    EXPECT_EQ(fs::status(fs::path("a") / "records_copy_sent").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The same installation in a later run (its device id and its note, another database path): still not fetched;
    // a note that cannot be read, or none: fetched and found to be ours.
    const struct {
        std::string note;
        size_t fetches;
    } cases[] = {{read_text("a/records_copy_sent"), 0}, {"{not json", 1}, {"", 1}};
    int run = 0;
    for (const auto& c : cases) {
        const fs::path dir = fmt::format("run{}", run++);
        fs::create_directories(dir);
        fs::copy_file("a/device_id", dir / "device_id");
        if (!c.note.empty()) write_text(dir / "records_copy_sent", c.note);
        fs::copy_file("a/nordvella.db", dir / "nordvella.db");
        upload((dir / "nordvella.db").string());
        EXPECT_EQ(fetches(), c.fetches) << c.note;
        // Each run sent a copy of its own: the first installation's memory no longer matches it.
        upload("a/nordvella.db");
        EXPECT_EQ(fetches(), 1u) << c.note;
    }

    // Another device replaced the copy: fetched, and refused.
    upload("a/nordvella.db");
    EXPECT_EQ(fetches(), 0u);
    make_records("b/nordvella.db", 2);
    stamp_records_copy("b/nordvella.db", "00000000000000bb");
    fs::copy_file("b/nordvella.db", copy, fs::copy_options::overwrite_existing);
    EXPECT_THROW(upload("a/nordvella.db"), RecordsCopyTaken);
    EXPECT_EQ(fetches(), 1u);
    EXPECT_THROW(upload("a/nordvella.db"), RecordsCopyTaken);
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(records_copy_device(copy.string()), "00000000000000bb");
}

}  // namespace
}  // namespace nordvella
