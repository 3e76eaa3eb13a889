#include "core/util/textutil.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>

namespace nordvella {
namespace {

TEST(Base64, EncodesTheStandardVectorsAndAppends) {
    // The test vectors of RFC 4648, plus bytes above 0x7F that must not be sign-extended.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFF\xFE\x00", 3), "//4A"},
        {std::string("\0user\0p\xC3\xA4ss", 11), "AHVzZXIAcMOkc3M="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64(c.in), c.out) << c.in;
        std::string appended = "x:";
        append_base64(appended, c.in);
        EXPECT_EQ(appended, "x:" + c.out) << c.in;
    }
}

}  // namespace
}  // namespace nordvella

namespace nordvella {
namespace {

TEST(NumberText, WholeNumbersAreSignAndDigitsWithinRange) {
    const struct {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"0", 0},
        {"+42", 42},
        {"-7", -7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_whole_number(c.text), c.value) << c.text;
}

TEST(NumberText, RealNumbersAreTheWholeTextWithoutHexadecimal) {
    const struct {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"1.5", 1.5},          {"-2e3", -2000.0},     {"7", 7.0},           {".5", 0.5},
        {"", std::nullopt},    {" 1", std::nullopt},  {"1 ", std::nullopt}, {"0x1p3", std::nullopt},
        {"1,5", std::nullopt}, {"abc", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_real_number(c.text), c.value) << c.text;
    EXPECT_TRUE(std::isinf(*parse_real_number("inf")));
    EXPECT_TRUE(std::isinf(*parse_real_number("1e999")));  // out of range reads as strtod reads it
}

}  // namespace
}  // namespace nordvella
