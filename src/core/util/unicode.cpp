#include "core/util/unicode.hpp"

#include <algorithm>

namespace nordvella {

bool is_letter_or_number(char32_t cp) {
    const CodePointRange* begin = UNICODE_ALNUM_RANGES;
    const CodePointRange* end = UNICODE_ALNUM_RANGES + UNICODE_ALNUM_RANGE_COUNT;
    // The first range whose end is not below cp is the only one that can hold it.
    const auto* it = std::lower_bound(begin, end, cp, [](const CodePointRange& r, char32_t c) { return r.last < c; });
    return it != end && it->first <= cp;
}

}  // namespace nordvella
