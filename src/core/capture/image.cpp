#include "core/capture/image.hpp"

#if defined(__GNUC__) && !defined(__clang__)
// The loops are written for the vectoriser, which the default -O2 cost model mostly leaves alone. The
// explicit vector code needs no straight-line vectorising, which would rebuild its broadcasts lane by lane.
#pragma GCC optimize("O3", "no-tree-slp-vectorize")
// Vector values never cross a call boundary here (everything is inlined), so the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/util/lanes.hpp"

// The pixel loops work on small float vectors: GCC/Clang vector extensions where available (SSE2/NEON by
// default, AVX2 + FMA picked at run time on x86-64 CPUs that have it), plain arrays elsewhere.
#if defined(__GNUC__)
#define NV_INLINE __attribute__((always_inline)) inline
#if defined(__clang__)
#define NV_UNROLL _Pragma("unroll")
#else
#define NV_UNROLL _Pragma("GCC unroll 16")
#endif
#else
#define NV_INLINE inline
#define NV_UNROLL
#endif

namespace nordvella {

namespace {

// NV_PORTABLE_VECTORS builds the plain-array form with GCC too (to check it).
#if defined(__GNUC__) && !defined(NV_PORTABLE_VECTORS)
template <int L>
struct Vec {
    typedef float type __attribute__((vector_size(L * 4)));
    typedef float unaligned __attribute__((vector_size(L * 4), aligned(4)));
};
template <int L>
using V = typename Vec<L>::type;
typedef int32_t VecI4 __attribute__((vector_size(16)));
typedef int32_t VecI8 __attribute__((vector_size(32)));
typedef uint8_t VecB4 __attribute__((vector_size(4)));
typedef uint8_t VecB8 __attribute__((vector_size(8)));
template <int L>
NV_INLINE V<L> load(const float* p) {
    return *reinterpret_cast<const typename Vec<L>::unaligned*>(p);
}
template <int L>
NV_INLINE void store(float* p, V<L> v) {
    *reinterpret_cast<typename Vec<L>::unaligned*>(p) = v;
}
template <int L>
NV_INLINE V<L> splat(float w) {
    // Written as a shuffle, so it becomes one broadcast (building it lane by lane or as 0 + w costs more).
    static_assert(L == 4 || L == 8);
    const V<L> s = {w};
#if defined(__clang__)
    if constexpr (L == 4) return __builtin_shufflevector(s, s, 0, 0, 0, 0);
    else return __builtin_shufflevector(s, s, 0, 0, 0, 0, 0, 0, 0, 0);
#else
    if constexpr (L == 4) return __builtin_shuffle(s, VecI4{0, 0, 0, 0});
    else return __builtin_shuffle(s, VecI8{0, 0, 0, 0, 0, 0, 0, 0});
#endif
}
template <int L>
NV_INLINE void madd(V<L>& acc, V<L> w, V<L> x) {
    acc += w * x;
}
template <int L>
NV_INLINE V<L> add(V<L> a, V<L> b) {
    return a + b;
}
template <int L>
NV_INLINE V<L> mul(V<L> a, V<L> b) {
    return a * b;
}
// Rounds to the nearest 8-bit value, clamping first (one overload per vector width: the conversion
// builtins want concrete vector types).
template <int L, typename VI, typename VB>
NV_INLINE void store_u8_impl(uint8_t* dst, V<L> x) {
    const V<L> lo = splat<L>(0.0f), hi = splat<L>(255.0f);
    x = x < lo ? lo : x;
    x = x > hi ? hi : x;
    x += splat<L>(0.5f);
    const VI ints = __builtin_convertvector(x, VI);
    const VB bytes = __builtin_convertvector(ints, VB);
    std::memcpy(dst, &bytes, L);
}
template <int L>
NV_INLINE void store_u8(uint8_t* dst, V<L> x) {
    if constexpr (L == 4) store_u8_impl<4, VecI4, VecB4>(dst, x);
    else store_u8_impl<8, VecI8, VecB8>(dst, x);
}
template <int L>
NV_INLINE float lane(const V<L>& v, int i) {
    return v[i];
}
// Element i of eight rows as one vector.
NV_INLINE V<8> gather8(const float* const* rows, size_t i) {
    return V<8>{rows[0][i], rows[1][i], rows[2][i], rows[3][i], rows[4][i], rows[5][i], rows[6][i], rows[7][i]};
}
#else
template <int L>
struct V {
    float v[L];
};
template <int L>
NV_INLINE V<L> load(const float* p) {
    V<L> r;
    std::memcpy(r.v, p, sizeof r.v);
    return r;
}
template <int L>
NV_INLINE void store(float* p, V<L> v) {
    std::memcpy(p, v.v, sizeof v.v);
}
template <int L>
NV_INLINE V<L> splat(float w) {
    V<L> r;
    for (int i = 0; i < L; ++i) r.v[i] = w;
    return r;
}
template <int L>
NV_INLINE void madd(V<L>& acc, V<L> w, V<L> x) {
    for (int i = 0; i < L; ++i) acc.v[i] += w.v[i] * x.v[i];
}
template <int L>
NV_INLINE V<L> add(V<L> a, V<L> b) {
    for (int i = 0; i < L; ++i) a.v[i] += b.v[i];
    return a;
}
template <int L>
NV_INLINE V<L> mul(V<L> a, V<L> b) {
    for (int i = 0; i < L; ++i) a.v[i] *= b.v[i];
    return a;
}
template <int L>
NV_INLINE float lane(const V<L>& v, int i) {
    return v.v[i];
}
NV_INLINE uint8_t to_u8(float v);
template <int L>
NV_INLINE void store_u8(uint8_t* dst, V<L> x) {
    for (int i = 0; i < L; ++i) dst[i] = to_u8(x.v[i]);
}
NV_INLINE V<8> gather8(const float* const* rows, size_t i) {
    V<8> r;
    for (int k = 0; k < 8; ++k) r.v[k] = rows[k][i];
    return r;
}
#endif

NV_INLINE uint8_t to_u8(float v) {
    v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
    return static_cast<uint8_t>(static_cast<int>(v + 0.5f));
}

// Weights laid out for the vector loops: every weight repeated over L lanes, ws[((k * G) + g) * L + lane]
// for output g and tap k of `w` (G blocks of `taps`). Loading a stored vector costs less than a broadcast,
// which the compiler tends to rebuild lane by lane.
template <int L>
void splat_weights(const float* w, int G, int taps, std::vector<float>& ws) {
    ws.resize(static_cast<size_t>(taps) * G * L);
    for (int k = 0; k < taps; ++k)
        for (int g = 0; g < G; ++g)
            for (int l = 0; l < L; ++l) ws[(static_cast<size_t>(k) * G + g) * L + l] = w[g * taps + k];
}

// outs[g][i] = sum_k w(g, k) * rows[k][i] for G output rows at once, so each loaded source vector serves all
// of them (the loads, not the arithmetic, limit a single row). `ws` comes from splat_weights.
template <int L, int G, int U>
NV_INLINE void rows_sum(const float* const* rows, int taps, const float* ws, int n, float* const* outs) {
    int i = 0;
    for (; i + U * L <= n; i += U * L) {
        V<L> acc[G][U];
        NV_UNROLL
        for (int g = 0; g < G; ++g) {
            NV_UNROLL
            for (int u = 0; u < U; ++u) acc[g][u] = V<L>{};
        }
        for (int k = 0; k < taps; ++k) {
            const float* r = rows[k] + i;
            V<L> x[U];
            NV_UNROLL
            for (int u = 0; u < U; ++u) x[u] = load<L>(r + u * L);
            NV_UNROLL
            for (int g = 0; g < G; ++g) {
                const V<L> wk = load<L>(ws + (static_cast<size_t>(k) * G + g) * L);
                NV_UNROLL
                for (int u = 0; u < U; ++u) madd<L>(acc[g][u], wk, x[u]);
            }
        }
        NV_UNROLL
        for (int g = 0; g < G; ++g) {
            NV_UNROLL
            for (int u = 0; u < U; ++u) store<L>(outs[g] + i + u * L, acc[g][u]);
        }
    }
    for (; i < n; ++i)
        for (int g = 0; g < G; ++g) {
            float a = 0.0f;
            for (int k = 0; k < taps; ++k) a += ws[(static_cast<size_t>(k) * G + g) * L] * rows[k][i];
            outs[g][i] = a;
        }
}

// Horizontal resampling of a block of 8 rows stored transposed (t[(c * width + x) * 8 + r]), so the eight
// rows fill the vector lanes and every tap is one contiguous load. `ws` holds the plan's weights from
// splat_weights<8> (max_taps per output).
template <int CH>
NV_INLINE void resample_block(const float* t, int width, const FilterPlan& h, const float* ws, uint8_t* const* outs,
                              int rows) {
    for (int j = 0; j < h.out_size; ++j) {
        const float* w = ws + static_cast<size_t>(j) * h.max_taps * 8;
        const int n = h.count[j];
        const float* base = t + static_cast<size_t>(h.start[j]) * 8;
        V<8> acc[CH];
        NV_UNROLL
        for (int c = 0; c < CH; ++c) acc[c] = V<8>{};
        for (int k = 0; k < n; ++k) {
            const V<8> wk = load<8>(w + k * 8);
            NV_UNROLL
            for (int c = 0; c < CH; ++c) madd<8>(acc[c], wk, load<8>(base + (static_cast<size_t>(c) * width + k) * 8));
        }
        for (int c = 0; c < CH; ++c) {
            uint8_t lanes[8];
            store_u8<8>(lanes, acc[c]);
            for (int r = 0; r < rows; ++r) outs[r][j * CH + c] = lanes[r];
        }
    }
}

NV_INLINE void resample_rows(const float* t, int width, int ch, const FilterPlan& h, const float* ws,
                             uint8_t* const* outs, int rows) {
    switch (ch) {
        case 1:
            resample_block<1>(t, width, h, ws, outs, rows);
            break;
        case 2:
            resample_block<2>(t, width, h, ws, outs, rows);
            break;
        case 3:
            resample_block<3>(t, width, h, ws, outs, rows);
            break;
        default:
            resample_block<4>(t, width, h, ws, outs, rows);
            break;
    }
}

// Eight rows of interleaved samples into the transposed block layout t[(c * width + x) * 8 + r].
NV_INLINE void transpose_rows(const float* const* slot_rows, int rows, int width, int ch, float* t) {
    // Unused lanes of a short last block repeat its first row.
    const float* src_rows[8];
    for (int k = 0; k < 8; ++k) src_rows[k] = slot_rows[k < rows ? k : 0];
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < ch; ++c)
            store<8>(t + (static_cast<size_t>(c) * width + x) * 8, gather8(src_rows, static_cast<size_t>(x) * ch + c));
}

// One source row as floats, keeping the first out_ch of in_ch channels.
NV_INLINE void load_row(const uint8_t* src, int width, int in_ch, int out_ch, float* dst) {
    if (in_ch == out_ch) {
        const int n = width * in_ch;
        for (int i = 0; i < n; ++i) dst[i] = src[i];
        return;
    }
    for (int x = 0; x < width; ++x)
        for (int c = 0; c < out_ch; ++c) dst[x * out_ch + c] = src[x * in_ch + c];
}

// Written so the vectoriser turns it into conversions, integer clamps and packs.
NV_INLINE void store_row(const float* __restrict src, int n, uint8_t* __restrict dst) {
    for (int i = 0; i < n; ++i) {
        int v = static_cast<int>(src[i] + 0.5f);
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        dst[i] = static_cast<uint8_t>(v);
    }
}

// What one call of separable_filter shares between its bands.
struct FilterJob {
    const Image& src;
    const FilterPlan& h;
    const FilterPlan& v;
    Image& dst;
    int ch;         // output channels
    int ring_rows;  // source rows kept as floats
};

// Source rows are converted once into a ring of floats; each output row is a weighted sum of ring rows
// (vertical pass); eight such rows are transposed together and resampled along the row.
template <int L>
NV_INLINE void resample_band(const FilterJob& job, int y0, int y1) {
    const Image& src = job.src;
    const FilterPlan& h = job.h;
    const FilterPlan& v = job.v;
    const int ch = job.ch;
    const int row_n = src.width * ch;

    std::vector<float> ring(static_cast<size_t>(job.ring_rows) * row_n);
    std::vector<float> vrows(static_cast<size_t>(8) * row_n);
    std::vector<float> block(static_cast<size_t>(8) * row_n);
    const float* slot_rows[8];
    for (int k = 0; k < 8; ++k) slot_rows[k] = vrows.data() + static_cast<size_t>(k) * row_n;
    std::vector<const float*> rows(job.ring_rows);
    std::vector<float> ws, hws;
    splat_weights<8>(h.weights.data(), h.out_size * h.max_taps, 1, hws);
    uint8_t* block_out[8] = {};
    int block_rows = 0;

    int loaded = v.start[y0];
    for (int y = y0; y < y1; ++y) {
        const int s = v.start[y];
        const int n = v.count[y];
        loaded = std::max(loaded, s);
        for (; loaded < s + n; ++loaded)
            load_row(src.row(loaded), src.width, src.channels, ch,
                     ring.data() + static_cast<size_t>(loaded % job.ring_rows) * row_n);
        for (int k = 0; k < n; ++k) rows[k] = ring.data() + static_cast<size_t>((s + k) % job.ring_rows) * row_n;
        float* out = vrows.data() + static_cast<size_t>(block_rows) * row_n;
        splat_weights<L>(v.weights_of(y), 1, n, ws);
        rows_sum<L, 1, 8>(rows.data(), n, ws.data(), row_n, &out);
        block_out[block_rows] = job.dst.row(y);
        if (++block_rows == 8 || y + 1 == y1) {
            transpose_rows(slot_rows, block_rows, src.width, ch, block.data());
            resample_rows(block.data(), src.width, ch, h, hws.data(), block_out, block_rows);
            block_rows = 0;
        }
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,fma"))) void filter_band_avx2(const FilterJob& job, int y0, int y1) {
    resample_band<8>(job, y0, y1);
}
#endif

void filter_band_base(const FilterJob& job, int y0, int y1) { resample_band<4>(job, y0, y1); }

using BandFn = void (*)(const FilterJob&, int, int);

std::atomic<bool> g_portable_only{false};

// True where the AVX2 + FMA forms of the kernels may run (and the portable ones are not forced).
bool use_avx2() {
    if (g_portable_only.load()) return false;
#if defined(__GNUC__) && defined(__x86_64__)
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return avx2;
#else
    return false;
#endif
}

BandFn pick_band_fn() {
#if defined(__GNUC__) && defined(__x86_64__)
    if (use_avx2()) return filter_band_avx2;
#endif
    return filter_band_base;
}

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= 3.14159265358979323846;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

FilterPlan identity_plan(int size) {
    FilterPlan p;
    p.in_size = p.out_size = size;
    p.max_taps = 1;
    p.start.resize(size);
    p.count.assign(size, 1);
    p.weights.assign(size, 1.0f);
    for (int i = 0; i < size; ++i) p.start[i] = i;
    return p;
}

void check_size(int size, const char* what) {
    if (size < 1) throw std::invalid_argument(std::string(what) + " must be at least 1");
}

// Runs fn(first_row, end_row) over `rows` output rows in chunks that the worker threads take in turn, so a
// core that is busy with something else simply takes fewer of them. A chunk costs only a refill of its
// ring of source rows, so there are several per thread.
template <typename Fn>
void run_in_bands(int rows, int min_rows_per_band, Fn&& fn) {
    const int threads = std::clamp(rows / std::max(min_rows_per_band, 1), 1, pixel_threads());
    if (threads == 1) {
        fn(0, rows);
        return;
    }
    const int chunks = std::min(threads * 4, std::max(1, rows / std::max(min_rows_per_band, 1)));
    parallel_for(static_cast<size_t>(chunks), static_cast<size_t>(threads), [&](size_t c) {
        fn(static_cast<int>(static_cast<int64_t>(rows) * static_cast<int64_t>(c) / chunks),
           static_cast<int>(static_cast<int64_t>(rows) * static_cast<int64_t>(c + 1) / chunks));
    });
}

// ---- Gaussian blur as three extended box filters -------------------------------------------------------------
// The blur Pillow's GaussianBlur computes (its results are our reference): three passes of a box filter of radius
// r + a along the rows, then three along the columns. Each pass weighs the 2r + 1 samples around a pixel with
// `inner` and the two next ones with `edge` (the fraction a of a sample), in 24-bit fixed point, rounds to 8 bits,
// and repeats the border samples outward. A running sum makes every pass a few additions per sample at any radius.

struct BoxWeights {
    int radius = 0;      // whole samples on each side of the centre
    uint32_t inner = 0;  // weight of each of the 2 * radius + 1 samples, in units of 2^-24
    uint32_t edge = 0;   // weight of each of the two samples just beyond them
};

// Box radius of one of `passes` extended box filters that together have variance sigma^2 (Gwosdek et al.,
// "Theoretical foundations of Gaussian convolution by extended box filtering", 2011). Single precision and this
// order of operations reproduce the reference's weights bit for bit.
float extended_box_radius(float sigma, int passes) {
    const float sigma2 = sigma * sigma / static_cast<float>(passes);
    const float length = static_cast<float>(std::sqrt(12.0 * sigma2 + 1.0));
    const float whole = static_cast<float>(std::floor((length - 1.0) / 2.0));
    float frac = (2 * whole + 1) * (whole * (whole + 1) - 3 * sigma2);
    frac /= 6 * (sigma2 - (whole + 1) * (whole + 1));
    return whole + frac;
}

BoxWeights box_weights(float radius) {
    BoxWeights w;
    w.radius = static_cast<int>(radius);
    w.inner = static_cast<uint32_t>(static_cast<float>(1 << 24) / (radius * 2 + 1));
    w.edge = ((1u << 24) - (2u * w.radius + 1) * w.inner) / 2;
    return w;
}

constexpr int BOX_PASSES = 3;
// Rows blurred together along the row: their samples are interleaved, so each step of the running sums works on
// BOX_ROWS * channels lanes at once.
constexpr int BOX_ROWS = 16;
// Samples per column strip in the column passes; a strip's two full-height buffers stay in the core's cache.
constexpr int BOX_STRIP = 128;
// Positions read ahead of the running sums.
constexpr int BOX_PREFETCH = 6;

// One output position of a box pass over n lanes. `before` and `after` are the samples radius + 1 before and
// after the position, `leaving` the one at -radius; `sum` holds the 2 * radius + 1 samples around the position
// and moves on by one.
NV_INLINE void box_step(const uint8_t* __restrict before, const uint8_t* __restrict leaving,
                        const uint8_t* __restrict after, uint32_t* __restrict sum, uint8_t* __restrict out, int n,
                        const BoxWeights& w) {
    const uint32_t inner = w.inner, edge = w.edge;
    for (int i = 0; i < n; ++i) {
        const uint32_t v = sum[i] * inner + static_cast<uint32_t>(before[i] + after[i]) * edge + (1u << 23);
        out[i] = static_cast<uint8_t>(v >> 24);
        sum[i] += static_cast<uint32_t>(after[i]) - leaving[i];
    }
}

// std::clamp, inlined also into the AVX2 kernels (which the library's version is not).
NV_INLINE int clamp_index(int i, int last) { return i < 0 ? 0 : (i > last ? last : i); }

// One box pass along `len` positions of n lanes each: at(p) gives the lanes of position p of the input,
// out_at(p) those of the output (which must not overlap the input).
template <typename At, typename OutAt>
NV_INLINE void box_pass(At at, OutAt out_at, int len, int n, const BoxWeights& w, uint32_t* sum) {
    const int r = w.radius, last = len - 1;
    std::fill(sum, sum + n, 0u);
    for (int k = -r; k <= r; ++k) {
        const uint8_t* p = at(clamp_index(k, last));
        for (int i = 0; i < n; ++i) sum[i] += p[i];
    }
    for (int p = 0; p < len; ++p) {
#if defined(__GNUC__)
        // Along the columns every position is another row of the image: ask for it early, the loop is short.
        const uint8_t* ahead = at(clamp_index(p + r + 1 + BOX_PREFETCH, last));
        for (int i = 0; i < n; i += 64) __builtin_prefetch(ahead + i);
#endif
        box_step(at(clamp_index(p - r - 1, last)), at(clamp_index(p - r, last)), at(clamp_index(p + r + 1, last)), sum,
                 out_at(p), n, w);
    }
}

#if defined(__has_builtin) && !defined(NV_PORTABLE_VECTORS)
#if __has_builtin(__builtin_shufflevector)
#define NV_BYTE_SHUFFLE 1
#endif
#endif

#if defined(NV_BYTE_SHUFFLE)
typedef uint8_t Bytes16 __attribute__((vector_size(16)));

// The low (HIGH false) or high halves of a and b interleaved, E bytes at a time.
template <int E, bool HIGH>
NV_INLINE Bytes16 zip(Bytes16 a, Bytes16 b) {
    // Written out per case: the indices must be constants.
    if constexpr (E == 1 && !HIGH)
        return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    else if constexpr (E == 1)
        return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
    else if constexpr (E == 2 && !HIGH)
        return __builtin_shufflevector(a, b, 0, 1, 16, 17, 2, 3, 18, 19, 4, 5, 20, 21, 6, 7, 22, 23);
    else if constexpr (E == 2)
        return __builtin_shufflevector(a, b, 8, 9, 24, 25, 10, 11, 26, 27, 12, 13, 28, 29, 14, 15, 30, 31);
    else if constexpr (E == 4 && !HIGH)
        return __builtin_shufflevector(a, b, 0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
    else if constexpr (E == 4)
        return __builtin_shufflevector(a, b, 8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
    else if constexpr (!HIGH)
        return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23);
    else return __builtin_shufflevector(a, b, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31);
}

template <int E>
NV_INLINE void zip_round(const Bytes16* in, Bytes16* out) {
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = zip<E, false>(in[k], in[k + 8]);
        out[2 * k + 1] = zip<E, true>(in[k], in[k + 8]);
    }
}

// Transposes 16 x 16 bytes in place (v[k] becomes byte k of every v[j], in order). Four rounds interleave the
// first eight vectors with the last eight, 1, 2, 4 and 8 bytes at a time; that leaves the lanes in bit-reversed
// order, so the vectors go in that order to begin with.
NV_INLINE void transpose16(Bytes16* v) {
    static constexpr int order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    Bytes16 r[16], t[16];
    for (int k = 0; k < 16; ++k) r[k] = v[order[k]];
    zip_round<1>(r, t);
    zip_round<2>(t, r);
    zip_round<4>(r, t);
    zip_round<8>(t, v);
}
#endif

// Sample i of the 16 rows (rows[g] for g < 16) to the 16 bytes at out + 16 * i, for i in 0 .. n.
NV_INLINE void interleave16(const uint8_t* const* rows, int n, uint8_t* out) {
    int i = 0;
#if defined(NV_BYTE_SHUFFLE)
    for (; i + 16 <= n; i += 16) {
        Bytes16 v[16];
        for (int g = 0; g < 16; ++g) std::memcpy(&v[g], rows[g] + i, 16);
        transpose16(v);
        std::memcpy(out + static_cast<size_t>(i) * 16, v, sizeof v);
    }
#endif
    for (; i < n; ++i)
        for (int g = 0; g < 16; ++g) out[static_cast<size_t>(i) * 16 + g] = rows[g][i];
}

// The inverse for the first `count` rows: byte g of the 16 at in + 16 * i to rows[g][i].
NV_INLINE void deinterleave16(const uint8_t* in, int n, uint8_t* const* rows, int count) {
    int i = 0;
#if defined(NV_BYTE_SHUFFLE)
    for (; i + 16 <= n; i += 16) {
        Bytes16 v[16];
        std::memcpy(v, in + static_cast<size_t>(i) * 16, sizeof v);
        transpose16(v);
        for (int g = 0; g < count; ++g) std::memcpy(rows[g] + i, &v[g], 16);
    }
#endif
    for (; i < n; ++i)
        for (int g = 0; g < count; ++g) rows[g][i] = in[static_cast<size_t>(i) * 16 + g];
}

// All passes along the rows for output rows y0 .. y1 of `dst`, BOX_ROWS rows at a time. CH fixes the lane count.
template <int CH>
NV_INLINE void box_rows(const Image& src, Image& dst, const BoxWeights& w, int y0, int y1) {
    constexpr int G = BOX_ROWS, N = CH * G;
    static_assert(G == 16, "the rows are interleaved 16 at a time");
    const int width = src.width, row_n = width * CH;
    std::vector<uint8_t> a(static_cast<size_t>(row_n) * G), b(a.size());
    uint32_t sum[N];
    for (int y = y0; y < y1; y += G) {
        const int rows = std::min(G, y1 - y);
        // Sample i of row g goes to lane g of block i; lanes past the last row repeat it.
        const uint8_t* src_rows[G];
        uint8_t* dst_rows[G];
        for (int g = 0; g < G; ++g) {
            src_rows[g] = src.row(y + (g < rows ? g : rows - 1));
            dst_rows[g] = dst.row(y + (g < rows ? g : rows - 1));
        }
        interleave16(src_rows, row_n, a.data());
        uint8_t* in = a.data();
        uint8_t* out = b.data();
        for (int pass = 0; pass < BOX_PASSES; ++pass) {
            box_pass([in](int x) { return in + static_cast<size_t>(x) * N; },
                     [out](int x) { return out + static_cast<size_t>(x) * N; }, width, N, w, sum);
            std::swap(in, out);
        }
        deinterleave16(in, row_n, dst_rows, rows);
    }
}

// All passes along the columns, in place, for the column strips s0 .. s1 (BOX_STRIP samples each) of `img`.
NV_INLINE void box_columns(Image& img, const BoxWeights& w, int s0, int s1) {
    const int h = img.height, row_n = static_cast<int>(img.stride());
    std::vector<uint8_t> a(static_cast<size_t>(BOX_STRIP) * h), b(a.size());
    uint32_t sum[BOX_STRIP];
    for (int s = s0; s < s1; ++s) {
        const int i0 = s * BOX_STRIP, n = std::min(BOX_STRIP, row_n - i0);
        auto image_at = [&img, i0](int y) { return img.row(y) + i0; };
        auto a_at = [&a](int y) { return a.data() + static_cast<size_t>(y) * BOX_STRIP; };
        auto b_at = [&b](int y) { return b.data() + static_cast<size_t>(y) * BOX_STRIP; };
        // The first pass reads the whole strip before the last one writes it back.
        static_assert(BOX_PASSES == 3);
        box_pass(image_at, a_at, h, n, w, sum);
        box_pass(a_at, b_at, h, n, w, sum);
        box_pass(b_at, image_at, h, n, w, sum);
    }
}

NV_INLINE void box_rows_any(const Image& src, Image& dst, const BoxWeights& w, int y0, int y1) {
    switch (src.channels) {
        case 1:
            box_rows<1>(src, dst, w, y0, y1);
            break;
        case 2:
            box_rows<2>(src, dst, w, y0, y1);
            break;
        case 3:
            box_rows<3>(src, dst, w, y0, y1);
            break;
        default:
            box_rows<4>(src, dst, w, y0, y1);
            break;
    }
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,fma"))) void box_rows_avx2(const Image& src, Image& dst, const BoxWeights& w, int y0,
                                                       int y1) {
    box_rows_any(src, dst, w, y0, y1);
}
__attribute__((target("avx2,fma"))) void box_columns_avx2(Image& img, const BoxWeights& w, int s0, int s1) {
    box_columns(img, w, s0, s1);
}
#endif

void box_rows_base(const Image& src, Image& dst, const BoxWeights& w, int y0, int y1) {
    box_rows_any(src, dst, w, y0, y1);
}
void box_columns_base(Image& img, const BoxWeights& w, int s0, int s1) { box_columns(img, w, s0, s1); }

struct BoxKernels {
    void (*rows)(const Image&, Image&, const BoxWeights&, int, int);
    void (*columns)(Image&, const BoxWeights&, int, int);
};

BoxKernels pick_box_kernels() {
#if defined(__GNUC__) && defined(__x86_64__)
    if (use_avx2()) return {box_rows_avx2, box_columns_avx2};
#endif
    return {box_rows_base, box_columns_base};
}

}  // namespace

Image::Image(int w, int h, int ch) : width(w), height(h), channels(ch) {
    if (w < 0 || h < 0) throw std::invalid_argument("image size must not be negative");
    if (ch < 1 || ch > 4) throw std::invalid_argument("an image has 1 to 4 channels");
    pixels.assign(static_cast<size_t>(w) * h * ch, 0);
}

void detail::use_portable_pixel_kernels(bool on) { g_portable_only.store(on); }

int pixel_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(n), 1, 8);
}

FilterPlan lanczos3_plan(int in_size, int out_size) {
    check_size(in_size, "source size");
    check_size(out_size, "target size");
    if (in_size == out_size) return identity_plan(in_size);
    const double scale = static_cast<double>(in_size) / out_size;
    const double filterscale = std::max(scale, 1.0);
    const double support = 3.0 * filterscale;
    FilterPlan p;
    p.in_size = in_size;
    p.out_size = out_size;
    p.max_taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    p.start.resize(out_size);
    p.count.resize(out_size);
    p.weights.assign(static_cast<size_t>(out_size) * p.max_taps, 0.0f);
    std::vector<double> w(p.max_taps);
    for (int i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(static_cast<int>(center - support + 0.5), 0);
        const int hi = std::min(static_cast<int>(center + support + 0.5), in_size);
        const int n = std::min(hi - lo, p.max_taps);
        double total = 0.0;
        for (int k = 0; k < n; ++k) {
            w[k] = lanczos3((k + lo - center + 0.5) / filterscale);
            total += w[k];
        }
        p.start[i] = lo;
        p.count[i] = n;
        float* dst = p.weights.data() + static_cast<size_t>(i) * p.max_taps;
        for (int k = 0; k < n; ++k) dst[k] = static_cast<float>(total != 0.0 ? w[k] / total : 0.0);
    }
    return p;
}

Image separable_filter(const Image& src, const FilterPlan& h, const FilterPlan& v, int out_channels) {
    if (h.in_size != src.width || v.in_size != src.height)
        throw std::invalid_argument("filter plan does not match the image size");
    const int in_ch = src.channels;
    const bool ok_channels =
        out_channels == in_ch || (in_ch == 4 && out_channels == 3) || (in_ch == 2 && out_channels == 1);
    if (!ok_channels) throw std::invalid_argument("unsupported channel selection");
    if (src.pixels.size() != src.stride() * src.height) throw std::invalid_argument("image buffer has the wrong size");

    Image dst(h.out_size, v.out_size, out_channels);
    int ring_rows = 1;
    for (int y = 0; y < dst.height; ++y) ring_rows = std::max(ring_rows, v.count[y]);
    const FilterJob job{src, h, v, dst, out_channels, ring_rows};
    const BandFn band_fn = pick_band_fn();
    run_in_bands(dst.height, 32, [&](int y0, int y1) { band_fn(job, y0, y1); });
    return dst;
}

Image gaussian_blur(const Image& src, double sigma) {
    // Far beyond any screen's size, and the box radius still fits the fixed-point weights.
    constexpr double MAX_SIGMA = 1e5;
    if (!(sigma > 0.0 && sigma <= MAX_SIGMA)) throw std::invalid_argument("sigma must be positive and at most 1e5");
    if (src.empty()) return src;
    if (src.channels < 1 || src.channels > 4 || src.pixels.size() != src.stride() * src.height)
        throw std::invalid_argument("image buffer has the wrong size");
    const BoxWeights w = box_weights(extended_box_radius(static_cast<float>(sigma), BOX_PASSES));
    const BoxKernels k = pick_box_kernels();
    Image dst(src.width, src.height, src.channels);
    // Along the rows into dst, by groups of rows; then along the columns of dst in place, by column strips.
    const int groups = (src.height + BOX_ROWS - 1) / BOX_ROWS;
    run_in_bands(groups, 2,
                 [&](int g0, int g1) { k.rows(src, dst, w, g0 * BOX_ROWS, std::min(g1 * BOX_ROWS, src.height)); });
    const int strips = static_cast<int>((dst.stride() + BOX_STRIP - 1) / BOX_STRIP);
    run_in_bands(strips, 2, [&](int s0, int s1) { k.columns(dst, w, s0, s1); });
    return dst;
}

Image to_rgb(const Image& src) {
    if (src.channels == 3) return src;
    Image out(src.width, src.height, 3);
    const size_t n = static_cast<size_t>(src.width) * src.height;
    const uint8_t* s = src.pixels.data();
    uint8_t* d = out.pixels.data();
    const int ch = src.channels;
    for (size_t i = 0; i < n; ++i) {
        if (ch <= 2) {
            d[3 * i] = d[3 * i + 1] = d[3 * i + 2] = s[i * ch];
        } else {
            d[3 * i] = s[i * ch];
            d[3 * i + 1] = s[i * ch + 1];
            d[3 * i + 2] = s[i * ch + 2];
        }
    }
    return out;
}

}  // namespace nordvella
