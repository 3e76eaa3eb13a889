// Pixel conversions shared by the Linux screen grabs.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace nordvella {

// One row of B, G, R, X bytes to R, G, B; four pixels at a time in 32-bit words (the compiler keeps them in
// registers), which is several times faster than byte by byte.
inline void bgrx_row_to_rgb(const uint8_t* src, uint8_t* dst, int w) {
    int x = 0;
    for (; std::endian::native == std::endian::little && x + 4 <= w; x += 4) {
        uint32_t p[4];
        std::memcpy(p, src + 4 * x, 16);
        const uint32_t r0 = ((p[0] >> 16) & 0xff) | (p[0] & 0xff00) | ((p[0] & 0xff) << 16);
        const uint32_t r1 = ((p[1] >> 16) & 0xff) | (p[1] & 0xff00) | ((p[1] & 0xff) << 16);
        const uint32_t r2 = ((p[2] >> 16) & 0xff) | (p[2] & 0xff00) | ((p[2] & 0xff) << 16);
        const uint32_t r3 = ((p[3] >> 16) & 0xff) | (p[3] & 0xff00) | ((p[3] & 0xff) << 16);
        const uint32_t out[3] = {r0 | (r1 << 24), (r1 >> 8) | (r2 << 16), (r2 >> 16) | (r3 << 8)};
        std::memcpy(dst + 3 * x, out, 12);
    }
    for (; x < w; ++x) {
        dst[3 * x] = src[4 * x + 2];
        dst[3 * x + 1] = src[4 * x + 1];
        dst[3 * x + 2] = src[4 * x];
    }
}

}  // namespace nordvella
