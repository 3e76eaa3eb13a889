// UTF-8 decoding, header-only so that the OS layers below the core can use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nordvella {

// The code point of the well-formed UTF-8 sequence at text[pos] and its length in bytes; length 0 when
// the bytes there are not well-formed UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
struct DecodedChar {
    char32_t cp = 0;
    size_t length = 0;
};

inline DecodedChar decode_utf8_at(std::string_view s, size_t i) {
    if (i >= s.size()) return {};
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        return {};
    }
    if (i + n > s.size()) return {};
    for (size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return {};
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {static_cast<char32_t>(cp), n};
}

// Whether the bytes are well-formed UTF-8.
inline bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = decode_utf8_at(s, i).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The bytes as UTF-8 text: every byte that is not part of a well-formed sequence becomes U+FFFD.
inline std::string utf8_lenient(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = decode_utf8_at(s, i).length;
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace nordvella
