// The cloud module's free functions: text forms sent to the service, address checks, the state flag, server.txt.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <regex>

#include "core/config/brand.hpp"
#include "core/delivery/cloud.hpp"
#include "core/util/timeutil.hpp"
#include "platform/system.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::InTempDir;
using test::ScopedEnv;
using test::write_text;
namespace fs = std::filesystem;

TEST(CloudScoreText, ShortestRoundTripWithFractionOrExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {0.0375, "0.0375"},
        {1e-05, "1e-05"},
        {0.0001, "0.0001"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123.456, "123.456"},
        {-0.5, "-0.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {12.0, "12.0"},
        {123456789012345.6, "123456789012345.6"},
        {0.00012, "0.00012"},
        {1e-100, "1e-100"},
        {-2.5e-07, "-2.5e-07"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(score_text(c.value), c.text) << c.text;
}

TEST(CloudScoreText, EveryTextReadsBackToTheSameValue) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < 2000; ++i) {
        const double v = unit(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
        const std::string t = score_text(v);
        EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
        EXPECT_NE(t.find_first_of(".e"), std::string::npos) << t;
    }
}

TEST(CloudPercentEncode, KeepsOnlyUnreservedCharactersAndSlash) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"2025-01-06T09:15:02.123456+09:00", "2025-01-06T09%3A15%3A02.123456%2B09%3A00"},
        {"a b/c~_.-Z9", "a%20b/c~_.-Z9"},
        {"?&=#%", "%3F%26%3D%23%25"},
        {"日", "%E6%97%A5"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(CloudJsonText, MembersInOrderWithSpacesAndEscapes) {
    nlohmann::ordered_json seat;
    seat["seated"] = true;
    seat["ts"] = "2025-01-06T09:00:00+09:00";
    EXPECT_EQ(json_text(seat, true), R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})");

    nlohmann::ordered_json shot;
    shot["path"] = "data/スクショ 😀.jpg";
    shot["monitor"] = 2;
    shot["diff"] = 0.0;
    shot["list"] = {1, "x\n"};
    EXPECT_EQ(json_text(shot, true),
              R"({"path": "data/\u30b9\u30af\u30b7\u30e7 \ud83d\ude00.jpg", "monitor": 2, "diff": 0.0, )"
              R"("list": [1, "x\n"]})");
    EXPECT_EQ(json_text(shot, false),
              R"({"path": "data/スクショ 😀.jpg", "monitor": 2, "diff": 0.0, "list": [1, "x\n"]})");
    EXPECT_EQ(json_text(nlohmann::ordered_json::object(), true), "{}");
}

TEST(CloudAddress, OnlyHttpsOrLoopbackHttpIsAccepted) {
    const struct {
        const char* base;
        const char* accepted_as;  // nullptr: refused
    } cases[] = {
        {"https://api.example.com", "https://api.example.com"},
        {"https://api.example.com///", "https://api.example.com"},
        {"HTTPS://API.example.com/", "HTTPS://API.example.com"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://127.255.3.1", "http://127.255.3.1"},
        {"http://localhost:1234", "http://localhost:1234"},
        {"http://LocalHost", "http://LocalHost"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        {"http://[0:0:0:0:0:0:0:1]", "http://[0:0:0:0:0:0:0:1]"},
        {"http://user@localhost:9", "http://user@localhost:9"},
        {"http://api.example.com", nullptr},
        {"http://127.0.0.1.evil.example", nullptr},
        {"http://localhost@evil.example", nullptr},
        {"http://localhost.evil.example", nullptr},
        {"http://10.0.0.1", nullptr},
        {"http://128.0.0.1", nullptr},
        {"http://[::2]", nullptr},
        {"http://[::ffff:10.0.0.1]", nullptr},
        {"ftp://api.example.com", nullptr},
        {"api.example.com", nullptr},
        {"https://", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        if (c.accepted_as) {
            EXPECT_EQ(checked_api_base(c.base), c.accepted_as) << c.base;
        } else {
            EXPECT_THROW(checked_api_base(c.base), UnsafeAddress) << c.base;
        }
    }
}

TEST(CloudAddress, RefusalSaysWhy) {
    try {
        checked_api_base("http://api.example.com/");
        FAIL() << "accepted";
    } catch (const UnsafeAddress& e) {
        EXPECT_NE(std::string(e.what()).find("https://"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("http://api.example.com"), std::string::npos);
    }
}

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
