// The HTTP layer's pure parts: text forms sent to the service and the address checks.
#include "core/delivery/http.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

namespace nordvella {
namespace {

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

}  // namespace
}  // namespace nordvella
