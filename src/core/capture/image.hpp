// An 8-bit raster image and the pixel operations the capture pipeline needs (resampling, blur, conversions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nordvella {

// 8-bit pixels, rows top to bottom without padding, channels interleaved:
// 1 gray, 2 gray + alpha, 3 RGB, 4 RGBA.
struct Image {
    int width = 0;
    int height = 0;
    int channels = 3;
    std::vector<uint8_t> pixels;

    Image() = default;
    // A zero-filled image; throws std::invalid_argument for a size or channel count out of range.
    Image(int w, int h, int ch);
    size_t stride() const { return static_cast<size_t>(width) * channels; }
    uint8_t* row(int y) { return pixels.data() + stride() * y; }
    const uint8_t* row(int y) const { return pixels.data() + stride() * y; }
    bool empty() const { return width == 0 || height == 0; }
};

// Images are handed around shared and read-only, so an operation may return its input itself.
using ImagePtr = std::shared_ptr<const Image>;

// A 1-D filter: every output sample is a weighted sum of a contiguous range of source samples.
struct FilterPlan {
    int in_size = 0;
    int out_size = 0;
    int max_taps = 0;
    std::vector<int> start;      // first source sample of each output sample
    std::vector<int> count;      // number of source samples of each output sample
    std::vector<float> weights;  // out_size blocks of max_taps, zero-padded

    const float* weights_of(int i) const { return weights.data() + static_cast<size_t>(i) * max_taps; }
};

// Lanczos resampling with three lobes over the whole source range (the kernel widens by the reduction factor
// when shrinking); the identity when the sizes are equal.
FilterPlan lanczos3_plan(int in_size, int out_size);

// Filters along columns with `v`, then along rows with `h`; the result has `out_channels` channels taken from
// the first channels of `src` (3 from RGBA, 1 from gray + alpha, or all of them).
Image separable_filter(const Image& src, const FilterPlan& h, const FilterPlan& v, int out_channels);

// Gaussian blur of standard deviation sigma pixels (channels kept), pixel for pixel the same as Pillow's
// GaussianBlur(sigma): three extended box filters along the rows, then three along the columns, borders repeated.
// Throws std::invalid_argument for a sigma that is not positive or above 1e5.
Image gaussian_blur(const Image& src, double sigma);

// 8-bit RGB: gray repeated into three channels, alpha dropped (not composited).
Image to_rgb(const Image& src);

namespace detail {
// Restricts the pixel operations to the portable kernels (tests compare them with the CPU-specific ones).
void use_portable_pixel_kernels(bool on);
}  // namespace detail

// Worker threads the pixel operations use (the machine's cores, at most 8).
int pixel_threads();

}  // namespace nordvella
