#include "core/unicode.hpp"

#include <algorithm>
#include <cstdint>

namespace nordvella {

bool is_letter_or_number(char32_t cp) {
    const CodePointRange* begin = UNICODE_ALNUM_RANGES;
    const CodePointRange* end = UNICODE_ALNUM_RANGES + UNICODE_ALNUM_RANGE_COUNT;
    // The first range whose end is not below cp is the only one that can hold it.
    const auto* it = std::lower_bound(begin, end, cp, [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return it != end && it->first <= cp;
}

DecodedChar decode_utf8_at(std::string_view s, size_t i) {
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

}  // namespace nordvella
