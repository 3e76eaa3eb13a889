#include "core/alerts/change_score.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>

#include "core/util/errors.hpp"
#include "core/util/jpeg.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "core/util/vips.hpp"

namespace nordvella {

namespace {

Logger log_alert() { return get_logger("src.alert"); }

// ---------------------------------------------------------------- images

struct GObjectUnref {
    void operator()(void* p) const {
        if (p) g_object_unref(p);
    }
};
using VipsOperationPtr = std::unique_ptr<VipsOperation, GObjectUnref>;

// The decoder's message for the last failure on this thread's calls; clears it.
std::string take_vips_error(const std::string& fallback) {
    std::string text = trim(vips_error_buffer());
    vips_error_clear();
    return text.empty() ? fallback : text;
}

// Loads the file without the operation cache: a file rewritten under the same name must be read again.
VipsImagePtr load_uncached(const std::string& path) {
    const char* loader = vips_foreign_find_load(path.c_str());
    if (!loader) throw Error(take_vips_error("no decoder for " + path));
    VipsOperationPtr op(vips_operation_new(loader));
    if (!op) throw Error(take_vips_error(std::string("decoder ") + loader + " unavailable"));
    // A truncated or damaged file is a failure, not a partly grey picture.
    if (vips_object_set(VIPS_OBJECT(op.get()), "filename", path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                        VIPS_FAIL_ON_TRUNCATED, nullptr) != 0 ||
        vips_object_build(VIPS_OBJECT(op.get())) != 0) {
        vips_object_unref_outputs(VIPS_OBJECT(op.get()));
        throw Error(take_vips_error("cannot decode " + path));
    }
    VipsImage* out = nullptr;
    g_object_get(op.get(), "out", &out, nullptr);
    vips_object_unref_outputs(VIPS_OBJECT(op.get()));
    if (!out) throw Error("cannot decode " + path);
    return VipsImagePtr(out);
}

// 8-bit grey or 8-bit RGB (with any extra bands after those), whatever the file held.
VipsImagePtr to_8bit(VipsImagePtr img) {
    const bool grey = img->Bands <= 2;
    if (img->BandFmt != VIPS_FORMAT_UCHAR || vips_image_guess_interpretation(img.get()) == VIPS_INTERPRETATION_CMYK) {
        VipsImage* out = nullptr;
        if (vips_colourspace(img.get(), &out, grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr))
            throw Error(take_vips_error("cannot convert the colour space"));
        img.reset(out);
    }
    if (img->BandFmt != VIPS_FORMAT_UCHAR) {
        VipsImage* out = nullptr;
        if (vips_cast_uchar(img.get(), &out, nullptr)) throw Error(take_vips_error("cannot convert to 8 bits"));
        img.reset(out);
    }
    return img;
}

// ---------------------------------------------------------------- resampling

// A second Lanczos kernel beside the capture resampler (core/capture/image.cpp), on purpose: this one repeats
// Pillow's arithmetic (22-bit integer weights, the horizontal pass rounded to 8 bits before the vertical one), so
// the scores are exactly the reference's. The capture resampler works in floats and is up to 1 grey level off in
// the 64x64 result, which moves the score; libvips' reduce is up to 3 levels off. Speed does not decide it: with
// bench_alert_bench, ms per 64x64 reduction of a 1280x720 / 1280x1024 / 1080x1920 grey screenshot (2 cores,
// quiet run): this kernel 0.9 / 1.1 / 2.2, the capture resampler 1.3 / 1.1 / 1.5, libvips 4.9 / 7.0 / 6.2.

constexpr int PRECISION_BITS = 32 - 8 - 2;  // leaves room for 255 x the sum of |weights| in an int32

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Fixed-point weights of one axis: output pixel i reads `count[i]` source pixels from `first[i]`.
struct AxisWeights {
    int taps = 0;  // row length in `weights`
    std::vector<int> first;
    std::vector<int> count;
    std::vector<int32_t> weights;
};

AxisWeights axis_weights(int in_size, int out_size) {
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);  // widen the kernel when reducing
    const double support = 3.0 * filter_scale;
    AxisWeights w;
    w.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
    w.first.resize(out_size);
    w.count.resize(out_size);
    w.weights.assign(static_cast<size_t>(out_size) * w.taps, 0);
    std::vector<double> k(w.taps);
    for (int i = 0; i < out_size; ++i) {
        const double center = (i + 0.5) * scale;
        const int lo = std::max(0, static_cast<int>(center - support + 0.5));
        const int hi = std::min(in_size, static_cast<int>(center + support + 0.5));
        const int n = std::min(hi - lo, w.taps);
        double total = 0.0;
        for (int j = 0; j < n; ++j) {
            k[j] = lanczos3((j + lo - center + 0.5) / filter_scale);
            total += k[j];
        }
        for (int j = 0; j < n; ++j) {
            const double v = (total != 0.0 ? k[j] / total : k[j]) * (1 << PRECISION_BITS);
            w.weights[static_cast<size_t>(i) * w.taps + j] = static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
        }
        w.first[i] = lo;
        w.count[i] = n;
    }
    return w;
}

// The weights of the sizes met lately on this thread: a monitor's shots keep one size, and working the weights out
// (two sines per tap) costs about a tenth of a whole score.
std::shared_ptr<const AxisWeights> cached_axis_weights(int in_size, int out_size) {
    struct Entry {
        int in_size, out_size;
        std::shared_ptr<const AxisWeights> weights;
    };
    constexpr size_t KEEP = 8;
    thread_local std::vector<Entry> recent;
    for (const Entry& e : recent)
        if (e.in_size == in_size && e.out_size == out_size) return e.weights;
    if (recent.size() == KEEP) recent.erase(recent.begin());
    recent.push_back({in_size, out_size, std::make_shared<const AxisWeights>(axis_weights(in_size, out_size))});
    return recent.back().weights;
}

inline uint8_t clip8(int32_t v) {
    if (v >= (1 << PRECISION_BITS << 8)) return 255;
    if (v <= 0) return 0;
    return static_cast<uint8_t>(v >> PRECISION_BITS);
}

// Output pixel x of the row is the weighted sum of hw.count[x] source pixels; integer sums, so the vectorised form
// gives the same bytes.
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void
horizontal_row(const uint8_t* in, const AxisWeights& hw, int width, uint8_t* out) {
    for (int x = 0; x < width; ++x) {
        const int32_t* __restrict k = hw.weights.data() + static_cast<size_t>(x) * hw.taps;
        const uint8_t* __restrict s = in + hw.first[x];
        const int n = hw.count[x];
        int32_t acc = 1 << (PRECISION_BITS - 1);
        for (int j = 0; j < n; ++j) acc += s[j] * k[j];
        out[x] = clip8(acc);
    }
}

#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void
luma_row(const uint8_t* __restrict rgbx, int width, uint8_t* __restrict out) {
    for (int x = 0; x < width; ++x) {
        uint32_t p;
        std::memcpy(&p, rgbx + static_cast<size_t>(x) * 4, 4);
        if constexpr (std::endian::native == std::endian::little)
            out[x] = luma_601(p & 255, (p >> 8) & 255, (p >> 16) & 255);
        else out[x] = luma_601(p >> 24, (p >> 16) & 255, (p >> 8) & 255);
    }
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define NORDVELLA_AVX2_DISPATCH 1
__attribute__((target("avx2"), optimize("O3"))) void horizontal_avx2(const uint8_t* in, const AxisWeights& hw,
                                                                     int width, uint8_t* out) {
    horizontal_row(in, hw, width, out);
}
__attribute__((target("avx2"), optimize("O3"))) void luma_avx2(const uint8_t* rgbx, int width, uint8_t* out) {
    luma_row(rgbx, width, out);
}
bool has_avx2() {
    static const bool avx2 = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    return avx2;
}
#endif

void horizontal_pass(const uint8_t* in, const AxisWeights& hw, int width, uint8_t* out) {
#ifdef NORDVELLA_AVX2_DISPATCH
    if (has_avx2()) return horizontal_avx2(in, hw, width, out);
#endif
    horizontal_row(in, hw, width, out);
}

// 601 luma of a row of pixels of 4 bytes: red, green, blue, unused.
void luma_pass(const uint8_t* rgbx, int width, uint8_t* out) {
#ifdef NORDVELLA_AVX2_DISPATCH
    if (has_avx2()) return luma_avx2(rgbx, width, out);
#endif
    luma_row(rgbx, width, out);
}

// Lanczos reduction fed one grey source row at a time, top to bottom: each row goes through the horizontal pass at
// once, so only the narrow intermediate image is kept, never the full-size source.
class Reduction {
public:
    Reduction(int in_width, int in_height, int width, int height)
        : width_(width),
          height_(height),
          hw_(cached_axis_weights(in_width, width)),
          vw_(cached_axis_weights(in_height, height)),
          row_lo_(vw_->first.front()),
          row_hi_(vw_->first.back() + vw_->count.back()),
          mid_(static_cast<size_t>(row_hi_ - row_lo_) * width) {}

    // Source row y (in_width grey pixels); rows the vertical pass never reads are skipped.
    void add_row(int y, const uint8_t* row) {
        if (y < row_lo_ || y >= row_hi_) return;
        horizontal_pass(row, *hw_, width_, mid_.data() + static_cast<size_t>(y - row_lo_) * width_);
    }

    // The vertical pass, a whole output row at a time so the inner loop runs along memory.
    GrayImage finish() const {
        GrayImage dst;
        dst.width = width_;
        dst.height = height_;
        dst.pixels.resize(static_cast<size_t>(width_) * height_);
        std::vector<int32_t> acc(width_);
        for (int y = 0; y < height_; ++y) {
            std::fill(acc.begin(), acc.end(), 1 << (PRECISION_BITS - 1));
            const int32_t* k = vw_->weights.data() + static_cast<size_t>(y) * vw_->taps;
            for (int j = 0; j < vw_->count[y]; ++j) {
                const uint8_t* row = mid_.data() + static_cast<size_t>(vw_->first[y] + j - row_lo_) * width_;
                const int32_t kj = k[j];
                for (int x = 0; x < width_; ++x) acc[x] += row[x] * kj;
            }
            uint8_t* out = dst.pixels.data() + static_cast<size_t>(y) * width_;
            for (int x = 0; x < width_; ++x) out[x] = clip8(acc[x]);
        }
        return dst;
    }

private:
    int width_, height_;
    std::shared_ptr<const AxisWeights> hw_, vw_;
    int row_lo_, row_hi_;
    std::vector<uint8_t> mid_;
};

// ---------------------------------------------------------------- decoding

// Decodes the file to 8-bit luma and hands it over row by row: `begin(width, height)` once, then `row(y, pixels)`
// for y = 0, 1, ... Baseline and progressive JPEG files in grey or colour are decoded here, row by row, by libjpeg
// with its default settings (the pixels Pillow sees); everything else (PNG, CMYK JPEG, ...) whole by libvips.
void decode_gray(const std::string& path, const std::function<void(int, int)>& begin,
                 const std::function<void(int, const uint8_t*)>& row) {
    JpegReader jpeg(path);
    if (jpeg.is_jpeg() && jpeg.pixel_bytes() != 0) {
        const int w = jpeg.width(), h = jpeg.height(), pixel_bytes = jpeg.pixel_bytes();
        begin(w, h);
        constexpr int BATCH = 16;  // rows per libjpeg call: whole upsampled row groups, no copies inside libjpeg
        std::vector<uint8_t> buf(static_cast<size_t>(w) * pixel_bytes * BATCH);
        std::vector<uint8_t> grey(pixel_bytes == 1 ? 0 : static_cast<size_t>(w));
        uint8_t* rows[BATCH];
        for (int i = 0; i < BATCH; ++i) rows[i] = buf.data() + static_cast<size_t>(i) * w * pixel_bytes;
        for (int y = 0; y < h;) {
            const int n = jpeg.read_rows(rows, std::min(BATCH, h - y));
            for (int i = 0; i < n; ++i, ++y) {
                if (pixel_bytes == 1) {
                    row(y, rows[i]);
                } else {
                    luma_pass(rows[i], w, grey.data());
                    row(y, grey.data());
                }
            }
        }
        jpeg.finish();
        return;
    }

    ensure_vips();
    VipsImagePtr img = to_8bit(load_uncached(path));
    if (static_cast<int64_t>(img->Xsize) * img->Ysize > MAX_JPEG_PIXELS)
        throw Error("picture of " + std::to_string(img->Xsize) + "x" + std::to_string(img->Ysize) + " pixels in " +
                    path + " is too large");
    size_t size = 0;
    void* mem = vips_image_write_to_memory(img.get(), &size);
    if (!mem) throw Error(take_vips_error("cannot decode " + path));
    std::unique_ptr<void, decltype(&g_free)> hold(mem, g_free);
    const int w = img->Xsize, h = img->Ysize, bands = img->Bands;
    if (size < static_cast<size_t>(w) * h * bands) throw Error("short image data in " + path);
    begin(w, h);
    std::vector<uint8_t> grey(w);
    const auto* p = static_cast<const uint8_t*>(mem);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, p += bands) grey[x] = bands <= 2 ? p[0] : luma_601(p[0], p[1], p[2]);
        row(y, grey.data());
    }
}

}  // namespace

// ---------------------------------------------------------------- image_diff

GrayImage load_gray(const std::string& path) {
    GrayImage g;
    decode_gray(
        path,
        [&](int w, int h) {
            g.width = w;
            g.height = h;
            g.pixels.resize(static_cast<size_t>(w) * h);
        },
        [&](int y, const uint8_t* row) {
            std::copy_n(row, g.width, g.pixels.data() + static_cast<size_t>(y) * g.width);
        });
    return g;
}

GrayImage lanczos_resize(const GrayImage& src, int width, int height) {
    if (src.width <= 0 || src.height <= 0 || width <= 0 || height <= 0) throw Error("empty image");
    Reduction reduction(src.width, src.height, width, height);
    for (int y = 0; y < src.height; ++y) reduction.add_row(y, src.pixels.data() + static_cast<size_t>(y) * src.width);
    return reduction.finish();
}

double mean_abs_diff(const GrayImage& a, const GrayImage& b) {
    if (a.width != b.width || a.height != b.height || a.pixels.empty()) throw Error("images differ in size");
    uint64_t total = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) total += static_cast<uint64_t>(std::abs(a.pixels[i] - b.pixels[i]));
    return static_cast<double>(total) / (static_cast<double>(a.pixels.size()) * 255.0);
}

GrayImage reduce_file(const std::string& path) {
    std::optional<Reduction> reduction;
    decode_gray(
        path, [&](int w, int h) { reduction.emplace(w, h, DIFF_SIZE, DIFF_SIZE); },
        [&](int y, const uint8_t* row) { reduction->add_row(y, row); });
    return reduction->finish();
}

namespace {

[[noreturn]] void fail_diff(const std::string& path_a, const std::string& path_b, const std::exception& e) {
    log_alert()->error("image_diff: 画像読み込み失敗 path_a={} path_b={}: {}", path_a, path_b, e.what());
    throw;
}

}  // namespace

double image_diff(const std::string& path_a, const std::string& path_b) {
    GrayImage a, b;
    try {
        a = reduce_file(path_a);
        b = reduce_file(path_b);
    } catch (const std::exception& e) {
        fail_diff(path_a, path_b, e);
    }
    return mean_abs_diff(a, b);
}

// ---------------------------------------------------------------- ChangeScoreCache

std::optional<ChangeScoreCache::Stamp> ChangeScoreCache::stamp_of(const std::string& path) {
    std::error_code ec;
    Stamp s;
    s.size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    s.mtime = std::filesystem::last_write_time(path, ec);
    if (ec) return std::nullopt;
    return s;
}

GrayImage ChangeScoreCache::read(const std::string& path) {
    ++files_read_;
    return reduce_file(path);
}

double ChangeScoreCache::score(int monitor, const std::string& new_path, const std::string& previous_path) {
    // What is kept for the monitor is no longer its last shot once this one is taken, whatever happens below.
    std::optional<Kept> kept;
    if (auto it = kept_.find(monitor); it != kept_.end()) {
        kept = std::move(it->second);
        kept_.erase(it);
    }
    // Stamped before the decode: a file rewritten meanwhile then fails the next comparison of stamps.
    const std::optional<Stamp> new_stamp = stamp_of(new_path);
    GrayImage fresh, previous;
    try {
        fresh = read(new_path);
        const std::optional<Stamp> previous_stamp =
            kept && kept->path == previous_path ? stamp_of(previous_path) : std::nullopt;
        if (previous_stamp && *previous_stamp == kept->stamp) {
            previous = std::move(kept->small);
        } else {
            if (new_stamp) kept_[monitor] = Kept{new_path, *new_stamp, fresh};  // the next tick still gains
            previous = read(previous_path);
        }
    } catch (const std::exception& e) {
        fail_diff(new_path, previous_path, e);
    }
    const double score = mean_abs_diff(fresh, previous);
    if (new_stamp) kept_[monitor] = Kept{new_path, *new_stamp, std::move(fresh)};
    return score;
}

// ---------------------------------------------------------------- is_no_change

bool is_no_change(const std::vector<double>& diffs, double threshold, int64_t count) {
    if (count <= 0) return true;  // no value needs checking
    if (diffs.size() < static_cast<uint64_t>(count)) return false;
    return std::all_of(diffs.end() - count, diffs.end(), [&](double d) { return d < threshold; });
}

}  // namespace nordvella
