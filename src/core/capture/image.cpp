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

// out[i] = sum_k kernel[k] * row[i + k * step] for a symmetric kernel of 2R+1 taps: mirrored taps are added
// before the multiply, which halves the multiplies (the adds run on another port).
template <int L, int U>
NV_INLINE void symmetric_convolve(const float* row, const float* ks, int R, int step, int n, float* out) {
    // ks: kernel[0..R] from splat_weights.
    int i = 0;
    const V<L> centre = load<L>(ks + static_cast<size_t>(R) * L);
    for (; i + U * L <= n; i += U * L) {
        V<L> acc[U];
        NV_UNROLL
        for (int u = 0; u < U; ++u) acc[u] = mul<L>(centre, load<L>(row + i + u * L + R * step));
        for (int k = 0; k < R; ++k) {
            const V<L> wk = load<L>(ks + static_cast<size_t>(k) * L);
            const float* a = row + i + k * step;
            const float* b = row + i + (2 * R - k) * step;
            NV_UNROLL
            for (int u = 0; u < U; ++u) madd<L>(acc[u], wk, add<L>(load<L>(a + u * L), load<L>(b + u * L)));
        }
        NV_UNROLL
        for (int u = 0; u < U; ++u) store<L>(out + i + u * L, acc[u]);
    }
    for (; i < n; ++i) {
        float a = ks[static_cast<size_t>(R) * L] * row[i + R * step];
        for (int k = 0; k < R; ++k) a += ks[static_cast<size_t>(k) * L] * (row[i + k * step] + row[i + (2 * R - k) * step]);
        out[i] = a;
    }
}

// G output rows of a symmetric vertical kernel away from the borders: output g uses rows[g .. g + 2R], and
// mirrored rows are added before the multiply. The rows of one block stay in L1 across the G outputs.
template <int L, int G, int U>
NV_INLINE void symmetric_rows_sum(const float* const* rows, const float* ks, int R, int n, float* const* outs) {
    int i = 0;
    for (; i + U * L <= n; i += U * L) {
        V<L> acc[G][U];
        const V<L> centre = load<L>(ks + static_cast<size_t>(R) * L);
        NV_UNROLL
        for (int g = 0; g < G; ++g) {
            NV_UNROLL
            for (int u = 0; u < U; ++u) acc[g][u] = mul<L>(centre, load<L>(rows[g + R] + i + u * L));
        }
        for (int k = 0; k < R; ++k) {
            const V<L> wk = load<L>(ks + static_cast<size_t>(k) * L);
            NV_UNROLL
            for (int g = 0; g < G; ++g) {
                const float* a = rows[g + k] + i;
                const float* b = rows[g + 2 * R - k] + i;
                NV_UNROLL
                for (int u = 0; u < U; ++u) madd<L>(acc[g][u], wk, add<L>(load<L>(a + u * L), load<L>(b + u * L)));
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
            float a = ks[static_cast<size_t>(R) * L] * rows[g + R][i];
            for (int k = 0; k < R; ++k) a += ks[static_cast<size_t>(k) * L] * (rows[g + k][i] + rows[g + 2 * R - k][i]);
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
        case 1: resample_block<1>(t, width, h, ws, outs, rows); break;
        case 2: resample_block<2>(t, width, h, ws, outs, rows); break;
        case 3: resample_block<3>(t, width, h, ws, outs, rows); break;
        default: resample_block<4>(t, width, h, ws, outs, rows); break;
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
    int ch;          // output channels
    bool uniform;    // h is a convolution with repeated borders (blur): rows are filtered in place
    int group;       // output rows computed together in the vertical pass
    int ring_rows;   // source rows kept as floats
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

// The blur works on column tiles narrow enough that the ring of source rows stays in the core's cache; a
// tile reads `radius` extra columns on each side. Four output rows share each pass over the ring.
template <int L>
NV_INLINE void blur_band(const FilterJob& job, int y0, int y1) {
    const Image& src = job.src;
    const FilterPlan& h = job.h;
    const FilterPlan& v = job.v;
    const int ch = job.ch;
    const int W = src.width;
    const int R = h.radius;
    constexpr int G = 4;
    constexpr size_t RING_BYTES = 768 * 1024;
    const int fit = static_cast<int>(RING_BYTES / (static_cast<size_t>(job.ring_rows) * ch * sizeof(float))) - 2 * R;
    const int tile_w = std::min(W, std::max(256, fit));

    const size_t max_row = static_cast<size_t>(std::min(W, tile_w + 2 * R)) * ch;
    std::vector<float> ring(static_cast<size_t>(job.ring_rows) * max_row);
    std::vector<float> padded(static_cast<size_t>(G) * (tile_w + 2 * R) * ch);
    std::vector<float> hrow(static_cast<size_t>(tile_w) * ch);
    std::vector<float> wbuf, ws, ks, kv;
    std::vector<const float*> rows;
    splat_weights<L>(h.kernel.data(), 1, R + 1, ks);
    // Away from the top and bottom, a Gaussian vertical plan is its own symmetric kernel.
    const int Rv = v.radius;
    if (Rv >= 0) splat_weights<L>(v.kernel.data(), 1, Rv + 1, kv);

    for (int x0 = 0; x0 < W; x0 += tile_w) {
        const int x1 = std::min(W, x0 + tile_w);
        const int sx0 = std::max(0, x0 - R), sx1 = std::min(W, x1 + R);
        const int src_n = (sx1 - sx0) * ch;
        const int pad_w = (x1 - x0) + 2 * R;  // padded row covers columns x0 - R .. x1 + R
        const int lead = sx0 - (x0 - R);       // columns of the padded row left of the source range
        float* outs[G];
        for (int g = 0; g < G; ++g) outs[g] = padded.data() + static_cast<size_t>(g) * pad_w * ch + lead * ch;

        int loaded = v.start[y0];
        for (int y = y0; y < y1; y += G) {
            const int g_n = std::min(G, y1 - y);
            const int s = v.start[y];
            const int e = v.start[y + g_n - 1] + v.count[y + g_n - 1];
            loaded = std::max(loaded, s);
            for (; loaded < e; ++loaded)
                load_row(src.row(loaded) + static_cast<size_t>(sx0) * src.channels, sx1 - sx0, src.channels, ch,
                         ring.data() + static_cast<size_t>(loaded % job.ring_rows) * max_row);
            const int n = e - s;
            rows.resize(n);
            for (int k = 0; k < n; ++k) rows[k] = ring.data() + static_cast<size_t>((s + k) % job.ring_rows) * max_row;
            wbuf.assign(static_cast<size_t>(g_n) * n, 0.0f);
            for (int g = 0; g < g_n; ++g)
                std::copy_n(v.weights_of(y + g), v.count[y + g],
                            wbuf.data() + static_cast<size_t>(g) * n + (v.start[y + g] - s));
            const bool interior = Rv >= 0 && g_n == G && v.count[y] == 2 * Rv + 1 &&
                                  v.count[y + G - 1] == 2 * Rv + 1 && v.start[y + G - 1] == v.start[y] + G - 1;
            if (interior) {
                symmetric_rows_sum<L, G, 2>(rows.data(), kv.data(), Rv, src_n, outs);
            } else if (g_n == G) {
                splat_weights<L>(wbuf.data(), G, n, ws);
                rows_sum<L, G, 2>(rows.data(), n, ws.data(), src_n, outs);
            } else {
                for (int g = 0; g < g_n; ++g) {
                    splat_weights<L>(wbuf.data() + static_cast<size_t>(g) * n, 1, n, ws);
                    rows_sum<L, 1, 4>(rows.data(), n, ws.data(), src_n, outs + g);
                }
            }

            for (int g = 0; g < g_n; ++g) {
                float* row = padded.data() + static_cast<size_t>(g) * pad_w * ch;
                // Columns beyond the image repeat its border column.
                for (int p = 0; p < lead; ++p)
                    for (int c = 0; c < ch; ++c) row[p * ch + c] = row[lead * ch + c];
                const int tail = lead + (sx1 - sx0);
                for (int p = tail; p < pad_w; ++p)
                    for (int c = 0; c < ch; ++c) row[p * ch + c] = row[(tail - 1) * ch + c];
                const int out_n = (x1 - x0) * ch;
                symmetric_convolve<L, 8>(row, ks.data(), R, ch, out_n, hrow.data());
                store_row(hrow.data(), out_n, job.dst.row(y + g) + static_cast<size_t>(x0) * ch);
            }
        }
    }
}

template <int L>
NV_INLINE void filter_band(const FilterJob& job, int y0, int y1) {
    if (job.uniform) blur_band<L>(job, y0, y1);
    else resample_band<L>(job, y0, y1);
}

#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,fma"))) void filter_band_avx2(const FilterJob& job, int y0, int y1) {
    filter_band<8>(job, y0, y1);
}
#endif

void filter_band_base(const FilterJob& job, int y0, int y1) { filter_band<4>(job, y0, y1); }

using BandFn = void (*)(const FilterJob&, int, int);

std::atomic<bool> g_portable_only{false};

BandFn pick_band_fn() {
    if (g_portable_only.load()) return filter_band_base;
#if defined(__GNUC__) && defined(__x86_64__)
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    if (avx2) return filter_band_avx2;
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
    std::atomic<int> next{0};
    std::vector<std::exception_ptr> errors(threads);
    auto worker = [&](int t) {
        try {
            for (int c = next++; c < chunks; c = next++)
                fn(static_cast<int>(static_cast<int64_t>(rows) * c / chunks),
                   static_cast<int>(static_cast<int64_t>(rows) * (c + 1) / chunks));
        } catch (...) {
            errors[t] = std::current_exception();
            next = chunks;  // the others stop after their current chunk
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    for (int t = 1; t < threads; ++t) workers.emplace_back(worker, t);
    worker(0);
    for (auto& t : workers) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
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

FilterPlan gaussian_plan(int size, double sigma) {
    check_size(size, "size");
    if (!(sigma > 0.0) || !std::isfinite(sigma)) throw std::invalid_argument("sigma must be positive");
    const int radius = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
    // Cutting the tails narrows the kernel; widen the sampled curve until the kernel's own variance is sigma^2.
    std::vector<double> g(2 * radius + 1);
    double s = sigma;
    for (int iter = 0; iter < 6; ++iter) {
        double total = 0.0, second = 0.0;
        for (int k = -radius; k <= radius; ++k) {
            const double v = std::exp(-(static_cast<double>(k) * k) / (2.0 * s * s));
            g[k + radius] = v;
            total += v;
            second += v * k * k;
        }
        for (double& v : g) v /= total;
        s *= sigma / std::sqrt(second / total);
    }
    FilterPlan p;
    p.in_size = p.out_size = size;
    p.radius = radius;
    p.kernel.assign(g.begin(), g.end());
    p.max_taps = std::min(2 * radius + 1, size);
    p.start.resize(size);
    p.count.resize(size);
    p.weights.assign(static_cast<size_t>(size) * p.max_taps, 0.0f);
    std::vector<double> acc(p.max_taps);
    for (int i = 0; i < size; ++i) {
        const int lo = std::max(0, i - radius);
        const int hi = std::min(size - 1, i + radius);
        std::fill(acc.begin(), acc.end(), 0.0);
        // Taps beyond the border land on the border sample.
        for (int k = -radius; k <= radius; ++k) acc[std::clamp(i + k, 0, size - 1) - lo] += g[k + radius];
        p.start[i] = lo;
        p.count[i] = hi - lo + 1;
        float* dst = p.weights.data() + static_cast<size_t>(i) * p.max_taps;
        for (int k = 0; k < p.count[i]; ++k) dst[k] = static_cast<float>(acc[k]);
    }
    return p;
}

Image separable_filter(const Image& src, const FilterPlan& h, const FilterPlan& v, int out_channels) {
    if (h.in_size != src.width || v.in_size != src.height)
        throw std::invalid_argument("filter plan does not match the image size");
    const int in_ch = src.channels;
    const bool ok_channels = out_channels == in_ch || (in_ch == 4 && out_channels == 3) ||
                             (in_ch == 2 && out_channels == 1);
    if (!ok_channels) throw std::invalid_argument("unsupported channel selection");
    if (src.pixels.size() != src.stride() * src.height) throw std::invalid_argument("image buffer has the wrong size");

    Image dst(h.out_size, v.out_size, out_channels);
    const bool uniform = h.radius >= 0 && h.out_size == h.in_size;
    // A blur computes four output rows per pass over the source rows.
    const int group = uniform ? 4 : 1;
    int ring_rows = 1;
    for (int y = 0; y < dst.height; ++y) {
        const int last = std::min(y + group - 1, dst.height - 1);
        ring_rows = std::max(ring_rows, v.start[last] + v.count[last] - v.start[y]);
    }
    const FilterJob job{src, h, v, dst, out_channels, uniform, group, ring_rows};
    const BandFn band_fn = pick_band_fn();
    run_in_bands(dst.height, 32, [&](int y0, int y1) { band_fn(job, y0, y1); });
    return dst;
}

Image resize_lanczos3(const Image& src, int width, int height) {
    if (src.empty()) throw std::invalid_argument("cannot resize an empty image");
    return separable_filter(src, lanczos3_plan(src.width, width), lanczos3_plan(src.height, height), src.channels);
}

Image gaussian_blur(const Image& src, double sigma) {
    if (src.empty()) return src;
    return separable_filter(src, gaussian_plan(src.width, sigma), gaussian_plan(src.height, sigma), src.channels);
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

Image to_gray(const Image& src) {
    if (src.channels == 1) return src;
    Image out(src.width, src.height, 1);
    const size_t n = static_cast<size_t>(src.width) * src.height;
    const uint8_t* s = src.pixels.data();
    const int ch = src.channels;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = s + i * ch;
        // 299/587/114 in 16-bit fixed point, rounded.
        out.pixels[i] = ch == 2 ? p[0] : static_cast<uint8_t>((p[0] * 19595 + p[1] * 38470 + p[2] * 7471 + 0x8000) >> 16);
    }
    return out;
}

}  // namespace nordvella
