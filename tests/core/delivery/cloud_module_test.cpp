// The cloud client's free functions: the state flag, the service time, server.txt, make_client.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>

#include "core/config/brand.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/util/timeutil.hpp"
#include "platform/system.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::InTempDir;
using test::ScopedEnv;
using test::write_text;
namespace fs = std::filesystem;

TEST(CloudState, ScreenshotsEnabledFromState) {
    using J = nlohmann::json;
    const struct {
        std::optional<J> state;
        bool default_value;
        bool expected;
    } cases[] = {
        {std::nullopt, false, false},
        {std::nullopt, true, true},
        {J::array(), false, false},
        {J("text"), true, true},
        {J::object(), false, true},
        {J{{"screenshots_enabled", nullptr}}, false, true},
        {J{{"screenshots_enabled", false}}, true, false},
        {J{{"screenshots_enabled", true}}, false, true},
        {J{{"screenshots_enabled", 0}}, true, false},
        {J{{"screenshots_enabled", 1}}, false, true},
        {J{{"screenshots_enabled", ""}}, true, false},
        {J{{"screenshots_enabled", "no"}}, false, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(screenshots_enabled_from_state(c.state, c.default_value), c.expected)
            << (c.state ? c.state->dump() : "nothing") << " default " << c.default_value;
    EXPECT_FALSE(screenshots_enabled_from_state(std::nullopt));
}

// The instant at UTC+9 whatever the machine's zone.
TEST(CloudTime, NowJstIsUtcPlusNine) {
    std::string text;
    DateTime utc;
    {
        ScopedEnv tz("TZ", "America/New_York");
        tzset();
        text = now_jst_iso();
        utc = now_at_offset(0);
    }
    tzset();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+09:00)"))) << text;
    const DateTime jst = parse_iso(text);
    ASSERT_TRUE(jst.utc_offset_min.has_value());
    EXPECT_EQ(*jst.utc_offset_min, 540);
    EXPECT_LT(std::fabs(seconds_between(jst, utc)), 5.0);
}

TEST(CloudServerTxt, CandidateOrder) {
    const fs::path exe_dir = fs::path(executable_path()).parent_path();
    ASSERT_FALSE(exe_dir.empty());
    EXPECT_EQ(server_txt_candidates(),
              (std::vector<std::string>{"server.txt", (exe_dir.parent_path() / "server.txt").string()}));

    set_packaged_mode(true);
    const auto packaged = server_txt_candidates();
    set_packaged_mode(false);
    EXPECT_EQ(packaged, (std::vector<std::string>{
                            (exe_dir / "server.txt").string(),
                            (exe_dir.parent_path() / "server.txt").string(),
                            (exe_dir.parent_path().parent_path() / "server.txt").string(),
                            (exe_dir.parent_path().parent_path().parent_path() / "server.txt").string(),
                            "server.txt",
                            (exe_dir.parent_path() / "server.txt").string(),
                        }));
}

class CloudServerTxtFile : public InTempDir {};

TEST_F(CloudServerTxtFile, FirstLineNamingAnHttpAddressWins) {
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {"  \n  https://srv.example.co.jp//  \nhttps://second.example\n", "https://srv.example.co.jp"},
        {"http://127.0.0.1:8000\r\n", "http://127.0.0.1:8000"},
        {"ftp://files.example\nhttps://second.example\n", DEFAULT_API_BASE},
        {"", DEFAULT_API_BASE},
        {"   \n\n", DEFAULT_API_BASE},
        {"https://bad\xff.example", DEFAULT_API_BASE},
    };
    for (const auto& c : cases) {
        write_text("server.txt", c.content);
        EXPECT_EQ(resolve_default_api_base(), c.expected) << c.content;
    }
    fs::remove("server.txt");
    fs::create_directory("server.txt");  // not a regular file
    EXPECT_EQ(resolve_default_api_base(), DEFAULT_API_BASE);
}

class CloudMakeClient : public InTempDir {};

TEST_F(CloudMakeClient, TokenDecidesBaseDefaultsAndLosesTrailingSlashes) {
    Config cfg;
    cfg.api_base = "https://api.example.com";
    EXPECT_EQ(make_client(cfg), nullptr);
    EXPECT_FALSE(fs::exists("data/cloud_queue.db"));

    cfg.api_token = "tok";
    cfg.api_base = "";
    auto client = make_client(cfg);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->api_base(), DEFAULT_API_BASE);
    EXPECT_TRUE(fs::is_regular_file("data/cloud_queue.db"));
    client.reset();

    cfg.api_base = "https://api.example.com//";
    EXPECT_EQ(make_client(cfg)->api_base(), "https://api.example.com");
}

TEST_F(CloudMakeClient, PlainHttpToAnotherMachineIsRefused) {
    Config cfg;
    cfg.api_token = "tok";
    cfg.api_base = "http://api.example.com";
    EXPECT_THROW(make_client(cfg), UnsafeAddress);
    EXPECT_THROW(CloudClient("http://192.0.2.10:8080", "tok"), UnsafeAddress);
    cfg.api_base = "http://127.0.0.1:9";
    EXPECT_NE(make_client(cfg), nullptr);
}

TEST(CloudDefaults, BuiltInValues) {
    EXPECT_EQ(USER_AGENT, "Nordvella/2.1");
    EXPECT_TRUE(DEFAULT_API_BASE.rfind("https://", 0) == 0) << DEFAULT_API_BASE;
    EXPECT_NE(DEFAULT_API_BASE.back(), '/');
}

}  // namespace
}  // namespace nordvella
