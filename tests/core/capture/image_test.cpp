// ctest-labels: threads
#include "core/capture/image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace nordvella {
namespace {

Image random_image(int w, int h, int ch, uint32_t seed) {
    Image img(w, h, ch);
    std::mt19937 rng(seed);
    // Smooth areas, edges and noise, so both ringing and sharp transitions are exercised.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c) {
                int v = ((x / 7 + y / 5 + c) % 3 == 0) ? 230 : 20;
                v += static_cast<int>((x * 3 + y * 5 + c * 40) % 50) + static_cast<int>(rng() % 9) - 4;
                img.row(y)[x * ch + c] = static_cast<uint8_t>(std::clamp(v, 0, 255));
            }
    return img;
}

// The plans applied the slow way: full double precision, rows then columns, one rounding at the end.
Image apply_naively(const Image& src, const FilterPlan& h, const FilterPlan& v, int out_ch) {
    std::vector<double> tmp(static_cast<size_t>(h.out_size) * src.height * out_ch);
    for (int y = 0; y < src.height; ++y)
        for (int j = 0; j < h.out_size; ++j)
            for (int c = 0; c < out_ch; ++c) {
                double a = 0;
                for (int k = 0; k < h.count[j]; ++k)
                    a += h.weights_of(j)[k] * src.row(y)[(h.start[j] + k) * src.channels + c];
                tmp[(static_cast<size_t>(y) * h.out_size + j) * out_ch + c] = a;
            }
    Image out(h.out_size, v.out_size, out_ch);
    for (int i = 0; i < v.out_size; ++i)
        for (int j = 0; j < h.out_size; ++j)
            for (int c = 0; c < out_ch; ++c) {
                double a = 0;
                for (int k = 0; k < v.count[i]; ++k)
                    a += v.weights_of(i)[k] * tmp[(static_cast<size_t>(v.start[i] + k) * h.out_size + j) * out_ch + c];
                out.row(i)[j * out_ch + c] = static_cast<uint8_t>(std::lround(std::clamp(a, 0.0, 255.0)));
            }
    return out;
}

int max_difference(const Image& a, const Image& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.channels, b.channels);
    if (a.pixels.size() != b.pixels.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
    return worst;
}

// ---- plans ----------------------------------------------------------------------------------------------------

TEST(LanczosPlan, WeightsSumToOneAndCoverTheWidenedKernel) {
    for (auto [in, out] : {std::pair{1920, 1280}, {3840, 1280}, {1366, 1280}, {100, 64}, {64, 200}, {7, 3}}) {
        const FilterPlan p = lanczos3_plan(in, out);
        ASSERT_EQ(p.out_size, out);
        const double scale = static_cast<double>(in) / out;
        for (int i = 0; i < out; ++i) {
            double sum = 0;
            for (int k = 0; k < p.count[i]; ++k) sum += p.weights_of(i)[k];
            EXPECT_NEAR(sum, 1.0, 1e-5) << in << "->" << out << " @" << i;
            EXPECT_GE(p.start[i], 0);
            EXPECT_LE(p.start[i] + p.count[i], in);
            // The source range is centred on the output sample's centre, 3 lobes wide (scaled when shrinking).
            const double centre = (i + 0.5) * scale;
            const double support = 3.0 * std::max(scale, 1.0);
            EXPECT_LE(p.start[i], std::max(0.0, centre - support + 1));
            EXPECT_GE(p.start[i] + p.count[i], std::min<double>(in, centre + support - 1));
        }
    }
}

TEST(LanczosPlan, EqualSizesAreTheIdentity) {
    const FilterPlan p = lanczos3_plan(50, 50);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(p.start[i], i);
        EXPECT_EQ(p.count[i], 1);
        EXPECT_EQ(p.weights_of(i)[0], 1.0f);
    }
}

TEST(GaussianPlan, KernelHasTheRequestedStandardDeviationAndRepeatsBorders) {
    for (double sigma : {1.0, 2.0, 8.0, 20.0}) {
        const FilterPlan p = gaussian_plan(500, sigma);
        ASSERT_EQ(p.radius, static_cast<int>(std::ceil(3 * sigma)));
        double sum = 0, second = 0;
        for (int k = -p.radius; k <= p.radius; ++k) {
            sum += p.kernel[k + p.radius];
            second += p.kernel[k + p.radius] * k * k;
            EXPECT_FLOAT_EQ(p.kernel[k + p.radius], p.kernel[p.radius - k]);
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        EXPECT_NEAR(std::sqrt(second / sum), sigma, 1e-3 * sigma);
        // At the border the taps that fall outside land on sample 0.
        EXPECT_EQ(p.start[0], 0);
        EXPECT_EQ(p.count[0], p.radius + 1);
        double first = 0;
        for (int k = -p.radius; k <= 0; ++k) first += p.kernel[k + p.radius];
        EXPECT_NEAR(p.weights_of(0)[0], first, 1e-5);
    }
    // A kernel wider than the image folds entirely into it.
    const FilterPlan small = gaussian_plan(3, 8.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(small.start[i], 0);
        EXPECT_EQ(small.count[i], 3);
    }
}

TEST(Plans, RejectSizesBelowOneAndBadSigma) {
    EXPECT_THROW(lanczos3_plan(0, 10), std::invalid_argument);
    EXPECT_THROW(lanczos3_plan(10, 0), std::invalid_argument);
    EXPECT_THROW(gaussian_plan(10, 0.0), std::invalid_argument);
    EXPECT_THROW(gaussian_plan(10, NAN), std::invalid_argument);
}

// ---- the filter engine against the slow way ---------------------------------------------------------------------

// Runs each case with the CPU-specific kernels and with the portable ones.
class SeparableFilter : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { detail::use_portable_pixel_kernels(GetParam()); }
    void TearDown() override { detail::use_portable_pixel_kernels(false); }
};
INSTANTIATE_TEST_SUITE_P(Kernels, SeparableFilter, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "native"; });

struct ResampleCase {
    int w, h, ch, out_w, out_h, out_ch;
};

TEST_P(SeparableFilter, ResamplingMatchesTheNaiveComputation) {
    const ResampleCase cases[] = {
        {1920, 41, 3, 1280, 27, 3},  // the 1.5 reduction, rows not a multiple of 8
        {390, 300, 3, 130, 100, 3},  // 3x
        {137, 91, 1, 64, 64, 1},     // gray, aspect not kept
        {200, 150, 4, 120, 90, 3},   // RGBA with alpha dropped
        {200, 150, 2, 90, 70, 1},    // gray + alpha
        {50, 40, 3, 120, 97, 3},     // enlarging
        {64, 33, 4, 64, 33, 4},      // identity
        {1, 1, 3, 1, 1, 3},
    };
    for (const auto& c : cases) {
        const Image src = random_image(c.w, c.h, c.ch, 7);
        const FilterPlan h = lanczos3_plan(c.w, c.out_w), v = lanczos3_plan(c.h, c.out_h);
        const Image fast = separable_filter(src, h, v, c.out_ch);
        EXPECT_LE(max_difference(fast, apply_naively(src, h, v, c.out_ch)), 1)
            << c.w << "x" << c.h << "x" << c.ch << " -> " << c.out_w << "x" << c.out_h;
    }
}

TEST_P(SeparableFilter, BlurMatchesTheNaiveComputationAcrossTilesBandsAndBorders) {
    // 2500 columns need several column tiles; 61 rows are split into bands and groups with a remainder.
    for (auto [w, h, ch, sigma] : {std::tuple{2500, 61, 3, 8.0}, {97, 45, 1, 1.0}, {80, 13, 4, 3.0}, {9, 7, 3, 8.0}}) {
        const Image src = random_image(w, h, ch, 11);
        const FilterPlan hp = gaussian_plan(w, sigma), vp = gaussian_plan(h, sigma);
        EXPECT_LE(max_difference(gaussian_blur(src, sigma), apply_naively(src, hp, vp, ch)), 1)
            << w << "x" << h << "x" << ch << " sigma " << sigma;
    }
}

TEST_P(SeparableFilter, BlurWithDifferentRowAndColumnKernelsMatchesTheNaiveComputation) {
    const Image src = random_image(300, 120, 3, 5);
    const struct {
        FilterPlan h, v;
    } cases[] = {{gaussian_plan(300, 2.0), gaussian_plan(120, 6.0)},
                 {gaussian_plan(300, 6.0), gaussian_plan(120, 1.0)},
                 {gaussian_plan(300, 3.0), lanczos3_plan(120, 120)}};
    for (const auto& c : cases) EXPECT_LE(max_difference(separable_filter(src, c.h, c.v, 3), apply_naively(src, c.h, c.v, 3)), 1);
    // Seven-tap columns stepping by one, like the row kernel's, but lopsided: they must keep their own weights.
    FilterPlan v;
    v.in_size = v.out_size = 120;
    v.max_taps = 7;
    for (int i = 0; i < 120; ++i) {
        v.start.push_back(std::clamp(i - 3, 0, 120 - 7));
        v.count.push_back(7);
        for (float w : {0.4f, 0.2f, 0.15f, 0.1f, 0.08f, 0.05f, 0.02f}) v.weights.push_back(w);
    }
    const FilterPlan h = gaussian_plan(300, 1.0);
    ASSERT_EQ(v.max_taps, 2 * h.radius + 1);
    EXPECT_LE(max_difference(separable_filter(src, h, v, 3), apply_naively(src, h, v, 3)), 1);
}

TEST_P(SeparableFilter, LinearRampStaysOnTheMappedPixelCentres) {
    // Lanczos reproduces a linear ramp away from the borders, which pins down the geometry.
    Image src(3840, 16, 1);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 3840; ++x) src.row(y)[x] = static_cast<uint8_t>(x / 16);
    const Image out = resize_lanczos3(src, 1280, 16);
    for (int j = 20; j < 1260; ++j) {
        const double source_x = (j + 0.5) * 3.0 - 0.5;
        const double expected = (std::floor(source_x - 1) / 16 + std::floor(source_x) / 16 + std::floor(source_x + 1) / 16) / 3;
        EXPECT_NEAR(out.row(8)[j], expected, 1.01) << j;
    }
}

TEST_P(SeparableFilter, RejectsMismatchedPlansAndChannelChoices) {
    const Image src = random_image(20, 10, 3, 1);
    EXPECT_THROW(separable_filter(src, lanczos3_plan(21, 5), lanczos3_plan(10, 5), 3), std::invalid_argument);
    EXPECT_THROW(separable_filter(src, lanczos3_plan(20, 5), lanczos3_plan(10, 5), 1), std::invalid_argument);
}

// ---- conversions ------------------------------------------------------------------------------------------------

TEST(Conversions, GrayAndAlphaToRgbAndBack) {
    Image rgba(2, 1, 4);
    const uint8_t px[] = {200, 50, 20, 0, 10, 20, 30, 255};
    std::copy(std::begin(px), std::end(px), rgba.pixels.begin());
    const Image rgb = to_rgb(rgba);
    EXPECT_EQ(rgb.pixels, (std::vector<uint8_t>{200, 50, 20, 10, 20, 30}));  // alpha dropped, not composited
    const Image gray = to_gray(rgb);
    // ITU-R 601-2: 200*0.299 + 50*0.587 + 20*0.114 = 91.43; 10*.299 + 20*.587 + 30*.114 = 18.15
    EXPECT_EQ(gray.pixels, (std::vector<uint8_t>{91, 18}));
    Image ga(1, 1, 2);
    ga.pixels = {77, 5};
    EXPECT_EQ(to_rgb(ga).pixels, (std::vector<uint8_t>{77, 77, 77}));
    EXPECT_EQ(to_gray(ga).pixels, (std::vector<uint8_t>{77}));
}

}  // namespace
}  // namespace nordvella
