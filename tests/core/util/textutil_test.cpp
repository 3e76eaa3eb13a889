#include "core/util/textutil.hpp"

#include <gtest/gtest.h>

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
        {std::string("\0user\0p\xC3\xA4ss", 10), "AHVzZXIAcMOkc3M="},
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
