// Start at login: the XDG autostart entry and the `autostart` member of the user's configuration file.
#include "core/config/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/util/atomic_file.hpp"
#include "platform/system.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::write_text;

class Autostart : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        xdg_.emplace("XDG_CONFIG_HOME", (dir_ / "xdg").string());
    }
    void TearDown() override {
        xdg_.reset();
        test::InTempDir::TearDown();
    }
    fs::path entry() const { return dir_ / "xdg" / "autostart" / "nordvella.desktop"; }
    static fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

    std::optional<ScopedEnv> xdg_;
};

TEST_F(Autostart, FolderFollowsXdgConfigHomeElseTheHomeFolder) {
    ScopedEnv home("HOME", (dir_ / "home").string());
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    } cases[] = {
        {(dir_ / "cfg").string(), dir_ / "cfg" / "autostart"},
        {"relative/cfg", dir_ / "home" / ".config" / "autostart"},  // only an absolute path counts
        {"", dir_ / "home" / ".config" / "autostart"},
        {std::nullopt, dir_ / "home" / ".config" / "autostart"},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        EXPECT_EQ(fs::path(autostart_dir()), c.expected) << c.xdg.value_or("<unset>");
        EXPECT_EQ(fs::path(autostart_file()), c.expected / "nordvella.desktop");
    }
}

TEST_F(Autostart, EntryIsWrittenOwnerOnlyAndRemoved) {
    EXPECT_FALSE(autostart_enabled());
    set_autostart(true, "/usr/bin/nordvella");
    ASSERT_TRUE(fs::is_regular_file(entry()));
    EXPECT_TRUE(autostart_enabled());
    EXPECT_EQ(mode(entry()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(entry().parent_path()), fs::perms::owner_all);
    const std::string text = read_text(entry());
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u);
    for (const char* line :
         {"\nExec=/usr/bin/nordvella\n", "\nTryExec=/usr/bin/nordvella\n", "\nTerminal=false\n", "\nName=Nordvella\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    for (const auto& e : fs::directory_iterator(entry().parent_path()))  // no temporary file left
        EXPECT_FALSE(is_atomic_temp_name(e.path().filename().string(), entry().filename().string())) << e.path();

    set_autostart(true, "/usr/bin/nordvella");  // again: same entry
    EXPECT_EQ(read_text(entry()), text);

    set_autostart(false, "/usr/bin/nordvella");
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(autostart_enabled());
    set_autostart(false, "/usr/bin/nordvella");  // nothing to remove
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, AFileThisProgramDidNotWriteIsLeftAlone) {
    const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=/home/me/bin/nordvella --tray\n";
    write_text(entry(), own);
    EXPECT_FALSE(autostart_enabled());
    set_autostart(false, "/usr/bin/nordvella");
    EXPECT_EQ(read_text(entry()), own);
    EXPECT_THROW(set_autostart(true, "/usr/bin/nordvella"), std::runtime_error);
    EXPECT_EQ(read_text(entry()), own);
}

TEST_F(Autostart, ExecQuotesPathsWithReservedCharacters) {
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/nordvella", "Exec=/usr/bin/nordvella\n"},
        {"/opt/my apps/nordvella", "Exec=\"/opt/my apps/nordvella\"\n"},
        {"/opt/a$b/x\"y", "Exec=\"/opt/a\\\\$b/x\\\\\"y\"\n"},
        {"/opt/a\\b", "Exec=\"/opt/a\\\\\\\\b\"\n"},
        {"/opt/100%/nordvella", "Exec=\"/opt/100%%/nordvella\"\n"},
        {"/opt/a\nHidden=true/nordvella", "Exec=\"/opt/a\\nHidden=true/nordvella\"\n"},  // no second line
    };
    for (const auto& c : cases) EXPECT_NE(autostart_entry_text(c.path).find(c.exec), std::string::npos) << c.path;
}

TEST_F(Autostart, StartUpMakesTheEntryFollowTheSettingForTheRunningProgram) {
    Config cfg;
    cfg.autostart = true;
    apply_autostart_setting(cfg);
    ASSERT_TRUE(autostart_enabled());
    EXPECT_NE(read_text(entry()).find("TryExec=" + executable_path() + "\n"), std::string::npos);
    cfg.autostart = false;
    apply_autostart_setting(cfg);
    EXPECT_FALSE(fs::exists(entry()));
}

TEST_F(Autostart, SettingIsKeptInTheUsersFileWithItsOtherMembers) {
    save_autostart_setting(true);
    EXPECT_EQ(read_text("config.json"), "{\n  \"autostart\": true\n}");
    EXPECT_EQ(mode("config.json"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(load_config().autostart);

    write_text("config.json", R"({"user_id": "山田", "dry_run": false, "x-note": [1, 2]})");
    toggle_autostart(true);
    EXPECT_EQ(read_text("config.json"),
              "{\n  \"user_id\": \"山田\",\n  \"dry_run\": false,\n  \"x-note\": [\n    1,\n    2\n  ],\n"
              "  \"autostart\": true\n}");
    EXPECT_TRUE(autostart_enabled());
    toggle_autostart(false);
    const Config back = load_config();
    EXPECT_FALSE(back.autostart);
    EXPECT_EQ(back.user_id, "山田");
    EXPECT_FALSE(autostart_enabled());
}

TEST_F(Autostart, ABrokenConfigurationFileIsNotOverwritten) {
    for (const std::string& broken :
         {std::string("{\"user_id\": \"a\""), std::string("[1]"), std::string("\xff\xfe")}) {
        write_text("config.json", broken);
        EXPECT_THROW(toggle_autostart(true), std::runtime_error);
        EXPECT_EQ(read_text("config.json"), broken);
        EXPECT_FALSE(autostart_enabled());  // the entry follows only a setting that could be kept
    }
}

}  // namespace
}  // namespace nordvella
