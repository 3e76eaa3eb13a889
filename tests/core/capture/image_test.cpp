// ctest-labels: threads
#include "core/capture/image.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.hpp"
#include "support/smtp_server.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;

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

TEST(Plans, RejectSizesBelowOne) {
    EXPECT_THROW(lanczos3_plan(0, 10), std::invalid_argument);
    EXPECT_THROW(lanczos3_plan(10, 0), std::invalid_argument);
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

TEST_P(SeparableFilter, LinearRampStaysOnTheMappedPixelCentres) {
    // Lanczos reproduces a linear ramp away from the borders, which pins down the geometry.
    Image src(3840, 16, 1);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 3840; ++x) src.row(y)[x] = static_cast<uint8_t>(x / 16);
    const Image out = separable_filter(src, lanczos3_plan(3840, 1280), lanczos3_plan(16, 16), 1);
    for (int j = 20; j < 1260; ++j) {
        const double source_x = (j + 0.5) * 3.0 - 0.5;
        const double expected =
            (std::floor(source_x - 1) / 16 + std::floor(source_x) / 16 + std::floor(source_x + 1) / 16) / 3;
        EXPECT_NEAR(out.row(8)[j], expected, 1.01) << j;
    }
}

TEST_P(SeparableFilter, RejectsMismatchedPlansAndChannelChoices) {
    const Image src = random_image(20, 10, 3, 1);
    EXPECT_THROW(separable_filter(src, lanczos3_plan(21, 5), lanczos3_plan(10, 5), 3), std::invalid_argument);
    EXPECT_THROW(separable_filter(src, lanczos3_plan(20, 5), lanczos3_plan(10, 5), 1), std::invalid_argument);
}

// ---- the blur against Pillow -------------------------------------------------------------------------------------

// Pillow's GaussianBlur of each image, from one run of the reference script.
std::vector<Image> pillow_blurs(const std::vector<std::pair<Image, double>>& cases) {
    test::TempDir dir;
    std::vector<std::string> argv{test::system_python(), test::support_dir() + "/blur_ref.py"};
    for (size_t i = 0; i < cases.size(); ++i) {
        const Image& img = cases[i].first;
        const fs::path in = dir / fmt::format("in{}.raw", i);
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(img.pixels.data()), static_cast<std::streamsize>(img.pixels.size()));
        for (const std::string& a :
             {fmt::format("{}", cases[i].second), std::to_string(img.width), std::to_string(img.height),
              std::to_string(img.channels), in.string(), (dir / fmt::format("out{}.raw", i)).string()})
            argv.push_back(a);
    }
    const auto r = test::run_program(argv, dir.path(), "", {}, 240);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Image> out;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Image& img = cases[i].first;
        Image ref(img.width, img.height, img.channels);
        std::ifstream(dir / fmt::format("out{}.raw", i), std::ios::binary)
            .read(reinterpret_cast<char*>(ref.pixels.data()), static_cast<std::streamsize>(ref.pixels.size()));
        out.push_back(std::move(ref));
    }
    return out;
}

Image noise_image(int w, int h, int ch, uint32_t seed) {
    Image img(w, h, ch);
    std::mt19937 rng(seed);
    for (auto& p : img.pixels) p = static_cast<uint8_t>(rng());
    return img;
}

// The same cases with the CPU-specific kernels and with the portable ones.
class GaussianBlurVsPillow : public SeparableFilter {};
INSTANTIATE_TEST_SUITE_P(Kernels, GaussianBlurVsPillow, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "portable" : "native"; });

// Both compute the same fixed-point box passes with the same rounding after each pass, so the results agree
// exactly, not just within a grey level.
TEST_P(GaussianBlurVsPillow, EverySampleEqualsPillowsGaussianBlur) {
    const struct {
        int w, h, ch;
        double sigma;
        bool noise;  // pure noise exercises the rounding more than the desktop-like pattern
    } cases[] = {
        {160, 90, 3, 1.0, false},   {160, 90, 3, 2.0, true},
        {160, 90, 3, 3.0, false},   {160, 90, 3, 8.0, false},
        {160, 90, 3, 8.0, true},    {300, 41, 3, 13.0, false},
        {257, 50, 3, 2.5, true},    {97, 45, 1, 5.0, false},
        {80, 13, 4, 3.0, true},     {60, 20, 2, 0.7, true},
        {200, 150, 3, 50.0, false}, {2500, 40, 3, 8.0, false},  // many column strips, a short last group of rows
        {9, 7, 3, 8.0, true},       {1, 1, 3, 8.0, false},
        {3, 200, 1, 24.0, true},    {130, 35, 3, 256.0, true},
    };
    std::vector<std::pair<Image, double>> inputs;
    for (const auto& c : cases)
        inputs.emplace_back(c.noise ? noise_image(c.w, c.h, c.ch, 3) : random_image(c.w, c.h, c.ch, 3), c.sigma);
    const std::vector<Image> refs = pillow_blurs(inputs);
    ASSERT_EQ(refs.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Image ours = gaussian_blur(inputs[i].first, inputs[i].second);
        size_t differing = 0;
        for (size_t k = 0; k < ours.pixels.size() && k < refs[i].pixels.size(); ++k)
            differing += ours.pixels[k] != refs[i].pixels[k];
        EXPECT_EQ(max_difference(ours, refs[i]), 0)
            << cases[i].w << "x" << cases[i].h << "x" << cases[i].ch << " sigma " << cases[i].sigma << ": " << differing
            << " samples differ";
    }
}

TEST(GaussianBlur, RejectsASigmaThatIsNotPositiveOrHugeAndKeepsAnEmptyImage) {
    const Image img = random_image(10, 10, 3, 1);
    for (double sigma : {0.0, -2.0, double(NAN), double(INFINITY), 1e9})
        EXPECT_THROW(gaussian_blur(img, sigma), std::invalid_argument) << sigma;
    EXPECT_TRUE(gaussian_blur(Image(0, 5, 3), 2.0).empty());
}

// ---- conversions ------------------------------------------------------------------------------------------------

TEST(Conversions, GrayAndAlphaToRgb) {
    Image rgba(2, 1, 4);
    const uint8_t px[] = {200, 50, 20, 0, 10, 20, 30, 255};
    std::copy(std::begin(px), std::end(px), rgba.pixels.begin());
    const Image rgb = to_rgb(rgba);
    EXPECT_EQ(rgb.pixels, (std::vector<uint8_t>{200, 50, 20, 10, 20, 30}));  // alpha dropped, not composited
    Image ga(1, 1, 2);
    ga.pixels = {77, 5};
    EXPECT_EQ(to_rgb(ga).pixels, (std::vector<uint8_t>{77, 77, 77}));
}

}  // namespace
}  // namespace nordvella
