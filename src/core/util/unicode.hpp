// Unicode character classes the program needs, without a full Unicode library.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/util/utf8.hpp"

namespace nordvella {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Sorted, non-overlapping ranges of the letter (L*) and number (N*) categories (generated table).
extern const CodePointRange UNICODE_ALNUM_RANGES[];
extern const size_t UNICODE_ALNUM_RANGE_COUNT;
// The Unicode version the table was generated from.
extern const char* const UNICODE_ALNUM_VERSION;

// Whether the code point's general category is a letter or a number one (so kana and kanji count).
bool is_letter_or_number(char32_t cp);

}  // namespace nordvella
