// Screenshot comparison against a Pillow reference, and the no-change rule.
#include "core/alerts/change_score.hpp"

#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/errors.hpp"
#include "core/util/textutil.hpp"
#include "support/fixtures.hpp"
#include "support/smtp_server.hpp"  // system_python

namespace nordvella {
namespace {

using test::LogCapture;
using test::TempDir;
namespace fs = std::filesystem;

// ------------------------------------------------------------------ image files

using PixelFn = std::function<void(int x, int y, uint8_t* px)>;

// Writes a picture with libvips; the suffix of `path` picks the format ("a.jpg[Q=90]" style options allowed).
void write_image(const std::string& path, int w, int h, int bands, const PixelFn& fill) {
    static const bool started = VIPS_INIT("alert_test") == 0;
    ASSERT_TRUE(started);
    std::vector<uint8_t> buf(static_cast<size_t>(w) * h * bands);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) fill(x, y, &buf[(static_cast<size_t>(y) * w + x) * bands]);
    VipsImage* im = vips_image_new_from_memory_copy(buf.data(), buf.size(), w, h, bands, VIPS_FORMAT_UCHAR);
    ASSERT_NE(im, nullptr);
    const int rc = vips_image_write_to_file(im, path.c_str(), nullptr);
    g_object_unref(im);
    ASSERT_EQ(rc, 0) << vips_error_buffer();
}

PixelFn solid(uint8_t v) {
    return [v](int, int, uint8_t* px) { px[0] = px[1] = px[2] = v; };
}

// Something like a desktop: a gradient, window blocks, text-like noise.
PixelFn desktop(int w, int h, uint32_t seed = 1) {
    return [w, h, seed](int x, int y, uint8_t* px) {
        uint32_t s = (static_cast<uint32_t>(y) * 2654435761u) ^ (static_cast<uint32_t>(x) * 40503u) ^ seed;
        s ^= s >> 13;
        s *= 0x5bd1e995u;
        s ^= s >> 15;
        px[0] = static_cast<uint8_t>(x * 255 / w);
        px[1] = static_cast<uint8_t>(y * 255 / h);
        px[2] = static_cast<uint8_t>(160);
        if (x > w / 5 && x < w * 3 / 5 && y > h / 6 && y < h * 2 / 3) {
            const bool ink = (y / 9) % 2 == 0 && (s & 7) < 3;
            px[0] = px[1] = px[2] = ink ? 20 : 245;
        }
    };
}

PixelFn with_box(PixelFn base, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
    return [=](int x, int y, uint8_t* px) {
        base(x, y, px);
        if (x >= x0 && x < x1 && y >= y0 && y < y1) {
            px[0] = r;
            px[1] = g;
            px[2] = b;
        }
    };
}

std::string ref_script() { return test::support_dir() + "/image_diff_ref.py"; }

double pillow_score(const std::string& a, const std::string& b) {
    const auto r = test::run_program({test::system_python(), ref_script(), "score", a, b}, fs::current_path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return std::strtod(r.out.c_str(), nullptr);
}

std::vector<uint8_t> pillow_reduce(const std::string& a) {
    const auto r = test::run_program({test::system_python(), ref_script(), "reduce", a}, fs::current_path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<uint8_t> out;
    const std::string hex = trim(r.out);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Our reduction may differ from Pillow's by at most this much per pixel (rounding of the two fixed-point passes);
// in practice the two agree exactly.
constexpr int MAX_PIXEL_DEVIATION = 1;
// ... and so the scores by at most 1/255 in the worst case; allowed here: a tenth of a grey level on average.
constexpr double SCORE_TOLERANCE = 0.1 / 255.0;

class ImageDiffTest : public ::testing::Test {
public:
    std::string file(const std::string& name) const { return (dir_ / name).string(); }

protected:
    TempDir dir_;
};

TEST_F(ImageDiffTest, TwoCopiesOfOneFileScoreZero) {
    write_image(file("a.jpg"), 1280, 720, 3, desktop(1280, 720));
    fs::copy_file(file("a.jpg"), file("b.jpg"));
    EXPECT_EQ(image_diff(file("a.jpg"), file("b.jpg")), 0.0);
    EXPECT_EQ(image_diff(file("a.jpg"), file("a.jpg")), 0.0);
}

TEST_F(ImageDiffTest, BlackAgainstWhiteScoresOne) {
    write_image(file("black.png"), 320, 200, 3, solid(0));
    write_image(file("white.png"), 320, 200, 3, solid(255));
    EXPECT_EQ(image_diff(file("black.png"), file("white.png")), 1.0);
    EXPECT_EQ(image_diff(file("white.png"), file("black.png")), 1.0);
    // Mid grey: 128 levels of 255 everywhere.
    write_image(file("grey.png"), 50, 40, 3, solid(128));
    EXPECT_DOUBLE_EQ(image_diff(file("black.png"), file("grey.png")), 128.0 / 255.0);
}

// Pairs scored by us and by the Pillow reference.
struct RefCase {
    const char* name;
    std::function<void(ImageDiffTest&)> make;  // writes a.* and b.* (the names below)
    const char* a;
    const char* b;
    double min_score;  // sanity bounds on the score itself
    double max_score;
};

void PrintTo(const RefCase& c, std::ostream* os) { *os << c.name; }

class ImageDiffReference : public ImageDiffTest, public ::testing::WithParamInterface<RefCase> {};

TEST_P(ImageDiffReference, MatchesPillow) {
    const RefCase& c = GetParam();
    c.make(*this);
    const double ours = image_diff(file(c.a), file(c.b));
    const double ref = pillow_score(file(c.a), file(c.b));
    EXPECT_NEAR(ours, ref, SCORE_TOLERANCE);
    EXPECT_GE(ours, c.min_score);
    EXPECT_LE(ours, c.max_score);

    for (const char* name : {c.a, c.b}) {
        const GrayImage mine = lanczos_resize(load_gray(file(name)), DIFF_SIZE, DIFF_SIZE);
        const std::vector<uint8_t> theirs = pillow_reduce(file(name));
        ASSERT_EQ(theirs.size(), mine.pixels.size());
        int worst = 0;
        for (size_t i = 0; i < theirs.size(); ++i) worst = std::max(worst, std::abs(mine.pixels[i] - theirs[i]));
        EXPECT_LE(worst, MAX_PIXEL_DEVIATION) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageDiffReference,
    ::testing::Values(RefCase{"small_change",
                              [](ImageDiffTest& t) {
                                  write_image(t.file("a.jpg[Q=60]"), 1280, 720, 3, desktop(1280, 720));
                                  write_image(t.file("b.jpg[Q=60]"), 1280, 720, 3,
                                              with_box(desktop(1280, 720), 900, 500, 1000, 580, 255, 0, 0));
                              },
                              "a.jpg", "b.jpg", 0.0005, 0.05},
                      RefCase{"different_sizes",
                              [](ImageDiffTest& t) {
                                  write_image(t.file("a.jpg"), 1280, 720, 3, desktop(1280, 720));
                                  write_image(t.file("b.jpg"), 1280, 1024, 3, desktop(1280, 1024, 7));
                              },
                              "a.jpg", "b.jpg", 0.0, 0.5},
                      RefCase{"portrait_against_landscape",
                              [](ImageDiffTest& t) {
                                  write_image(t.file("a.png"), 1080, 1920, 3, desktop(1080, 1920));
                                  write_image(t.file("b.png"), 1366, 768, 3, desktop(1366, 768));
                              },
                              "a.png", "b.png", 0.0, 0.5},
                      RefCase{"smaller_than_64_is_enlarged",
                              [](ImageDiffTest& t) {
                                  write_image(t.file("a.png"), 17, 9, 3, desktop(17, 9));
                                  write_image(t.file("b.png"), 40, 100, 3, desktop(40, 100, 3));
                              },
                              "a.png", "b.png", 0.0, 1.0},
                      RefCase{"grey_and_alpha_files",
                              [](ImageDiffTest& t) {
                                  write_image(t.file("a.png"), 300, 200, 1, [](int x, int y, uint8_t* px) {
                                      px[0] = static_cast<uint8_t>((x * 7 + y * 3) & 255);
                                  });
                                  write_image(t.file("b.png"), 300, 200, 4, [](int x, int y, uint8_t* px) {
                                      px[0] = static_cast<uint8_t>(x);
                                      px[1] = static_cast<uint8_t>(y);
                                      px[2] = static_cast<uint8_t>(x ^ y);
                                      px[3] = static_cast<uint8_t>(y);  // alpha does not count
                                  });
                              },
                              "a.png", "b.png", 0.0, 1.0},
                      RefCase{"saturated_colours",
                              [](ImageDiffTest& t) {
                                  // Hard edges make the kernel overshoot: the clipping to 0..255 has to agree too.
                                  write_image(t.file("a.png"), 640, 480, 3, [](int x, int y, uint8_t* px) {
                                      const bool on = ((x / 3) + (y / 5)) % 2 == 0;
                                      px[0] = on ? 255 : 0;
                                      px[1] = (x / 11) % 2 ? 255 : 0;
                                      px[2] = on ? 0 : 255;
                                  });
                                  write_image(t.file("b.png"), 640, 480, 3, solid(0));
                              },
                              "a.png", "b.png", 0.0, 1.0}),
    [](const ::testing::TestParamInfo<RefCase>& info) { return std::string(info.param.name); });

TEST_F(ImageDiffTest, UnreadableFileFailsWithOneErrorLine) {
    write_image(file("a.jpg"), 64, 64, 3, solid(10));
    test::write_text(file("garbage.jpg"), "this is not a picture");
    // A JPEG cut off in the middle is not a picture either.
    write_image(file("whole.jpg"), 800, 600, 3, desktop(800, 600));
    const std::string whole = test::read_text(file("whole.jpg"));
    test::write_text(file("cut.jpg"), whole.substr(0, whole.size() / 2));

    for (const std::string& bad : {file("missing.jpg"), file("garbage.jpg"), file("cut.jpg")}) {
        SCOPED_TRACE(bad);
        for (const bool bad_first : {true, false}) {
            LogCapture cap;
            const std::string pa = bad_first ? bad : file("a.jpg");
            const std::string pb = bad_first ? file("a.jpg") : bad;
            EXPECT_THROW(image_diff(pa, pb), Error);
            const auto lines = cap.matching("image_diff:");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(starts_with(
                lines[0], "[ERROR] src.alert: image_diff: 画像読み込み失敗 path_a=" + pa + " path_b=" + pb + ": "))
                << lines[0];
        }
    }
}

TEST_F(ImageDiffTest, FileRewrittenUnderTheSameNameIsReadAgain) {
    // save_capture replaces a file of the same name; a decoder cache must not hand back the old picture.
    write_image(file("a.png"), 100, 100, 3, solid(0));
    write_image(file("b.png"), 100, 100, 3, solid(0));
    EXPECT_EQ(image_diff(file("a.png"), file("b.png")), 0.0);
    write_image(file("b.png"), 100, 100, 3, solid(255));
    EXPECT_EQ(image_diff(file("a.png"), file("b.png")), 1.0);
}

// ------------------------------------------------------------------ the kept reductions

// Screenshots as the tick writes them (JPEG quality 60), a window moving from shot to shot.
std::vector<std::string> write_shots(ImageDiffTest& t, int n) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
        paths.push_back(t.file("shot" + std::to_string(i) + ".jpg"));
        write_image(paths.back() + "[Q=60]", 1280, 720, 3,
                    with_box(desktop(1280, 720, i), 100 + 90 * i, 400, 300 + 90 * i, 520, 200, 40, 40));
    }
    return paths;
}

TEST_F(ImageDiffTest, KeptReductionsGiveTheScoresOfTheFilesAndReadEachShotOnce) {
    const auto shots = write_shots(*this, 6);
    ChangeScoreCache kept;
    for (size_t i = 1; i < shots.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept.score(0, shots[i], shots[i - 1]), image_diff(shots[i], shots[i - 1]));
        EXPECT_EQ(kept.files_read(), static_cast<int64_t>(i + 1));  // the first comparison read both files
    }
    // The reductions are the ones checked against Pillow: the last score is Pillow's too.
    EXPECT_NEAR(kept.score(0, shots[0], shots[5]), pillow_score(shots[0], shots[5]), SCORE_TOLERANCE);
}

TEST_F(ImageDiffTest, KeptReductionIsUsedOnlyForTheSameUnchangedFileOfTheMonitor) {
    struct Case {
        const char* name;
        // Done after shot 1 was kept for monitor 0; returns the previous path the next comparison names.
        std::function<std::string(const std::vector<std::string>&, ChangeScoreCache&)> between;
        int monitor;
        int64_t reads;  // files the next comparison reads
    };
    const Case cases[] = {
        {"same file", [](const auto& s, auto&) { return s[1]; }, 0, 1},
        {"restart",
         [](const auto& s, auto& kept) {
             kept = ChangeScoreCache();
             return s[1];
         },
         0, 2},
        {"another file", [](const auto& s, auto&) { return s[3]; }, 0, 2},
        {"another monitor", [](const auto& s, auto&) { return s[1]; }, 1, 2},
        {"file rewritten",
         [](const auto& s, auto&) {
             fs::copy_file(s[3], s[1], fs::copy_options::overwrite_existing);
             fs::last_write_time(s[1], fs::last_write_time(s[1]) + std::chrono::seconds(5));
             return s[1];
         },
         0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shots = write_shots(*this, 4);
        ChangeScoreCache kept;
        kept.score(0, shots[1], shots[0]);
        const std::string previous = c.between(shots, kept);
        const int64_t before = kept.files_read();
        EXPECT_EQ(kept.score(c.monitor, shots[2], previous), image_diff(shots[2], previous));
        EXPECT_EQ(kept.files_read() - before, c.reads);
    }
}

TEST_F(ImageDiffTest, KeptReductionOfAVanishedFileIsNotUsed) {
    const auto shots = write_shots(*this, 3);
    ChangeScoreCache kept;
    kept.score(0, shots[1], shots[0]);
    fs::remove(shots[1]);
    LogCapture cap;
    EXPECT_THROW(kept.score(0, shots[2], shots[1]), Error);
    const auto lines = cap.matching("image_diff:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(starts_with(
        lines[0], "[ERROR] src.alert: image_diff: 画像読み込み失敗 path_a=" + shots[2] + " path_b=" + shots[1] + ": "))
        << lines[0];
    // The new shot was read all the same and is kept for the next comparison.
    const int64_t before = kept.files_read();
    EXPECT_EQ(kept.score(0, shots[0], shots[2]), image_diff(shots[0], shots[2]));
    EXPECT_EQ(kept.files_read() - before, 1);
}

// A shot torn on disk (the writer stopped half-way) gives no score, neither as the new shot nor as the previous one.
TEST_F(ImageDiffTest, TornShotGivesNoScore) {
    const auto shots = write_shots(*this, 3);
    const std::string whole = test::read_text(shots[2]);
    test::write_text(file("torn.jpg"), whole.substr(0, whole.size() * 2 / 3));
    ChangeScoreCache kept;
    kept.score(0, shots[1], shots[0]);
    LogCapture cap;
    EXPECT_THROW(kept.score(0, file("torn.jpg"), shots[1]), Error);
    EXPECT_THROW(kept.score(0, shots[0], file("torn.jpg")), Error);  // nothing of it was kept
    EXPECT_EQ(cap.matching("image_diff: 画像読み込み失敗").size(), 2u);
    EXPECT_EQ(kept.score(0, shots[1], shots[0]), image_diff(shots[1], shots[0]));
}

// JPEG files reduce to exactly Pillow's bytes whatever the encoder's layout, so the scores are exactly Pillow's.
TEST_F(ImageDiffTest, JpegReductionsAreExactlyPillows) {
    const struct {
        const char* name;
        const char* options;
        int width, height, bands;
    } cases[] = {
        {"shot.jpg", "[Q=60,strip]", 1280, 720, 3},
        {"odd_size.jpg", "[Q=60]", 1001, 563, 3},
        {"full_chroma.jpg", "[Q=90,subsample_mode=off]", 641, 481, 3},
        {"progressive.jpg", "[Q=60,interlace]", 1080, 1920, 3},
        {"grey.jpg", "[Q=75]", 333, 257, 1},
        {"small.jpg", "[Q=60]", 40, 23, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelFn colour = with_box(desktop(c.width, c.height), 10, 10, 30, 20, 255, 0, 0);
        write_image(file(c.name) + c.options, c.width, c.height, c.bands, [&](int x, int y, uint8_t* px) {
            uint8_t rgb[3];
            colour(x, y, rgb);
            std::copy_n(rgb, c.bands, px);
        });
        const GrayImage mine = reduce_file(file(c.name));
        EXPECT_EQ(mine.pixels, pillow_reduce(file(c.name)));
        EXPECT_EQ(lanczos_resize(load_gray(file(c.name)), DIFF_SIZE, DIFF_SIZE).pixels, mine.pixels);
    }
    EXPECT_EQ(image_diff(file("shot.jpg"), file("odd_size.jpg")), pillow_score(file("shot.jpg"), file("odd_size.jpg")));
    EXPECT_EQ(image_diff(file("grey.jpg"), file("progressive.jpg")),
              pillow_score(file("grey.jpg"), file("progressive.jpg")));
}

TEST(LumaTest, Itu601WeightsRoundedToNearest) {
    struct Case {
        uint8_t r, g, b;
        double exact;
    };
    for (const Case c : {Case{255, 255, 255, 255}, Case{0, 0, 0, 0}, Case{255, 0, 0, 76.245}, Case{0, 255, 0, 149.685},
                         Case{0, 0, 255, 29.07}, Case{1, 1, 1, 1}}) {
        EXPECT_NEAR(luma_601(c.r, c.g, c.b), c.exact, 0.5 + 1e-9) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    // Nowhere further than half a level (plus the fixed-point error) from the exact value.
    for (int r = 0; r < 256; r += 5)
        for (int g = 0; g < 256; g += 3)
            for (int b = 0; b < 256; b += 7) {
                const double exact = r * 0.299 + g * 0.587 + b * 0.114;
                ASSERT_NEAR(luma_601(r, g, b), exact, 0.5 + 0.01);
            }
}

// ------------------------------------------------------------------ is_no_change

TEST(IsNoChangeTest, Table) {
    struct Case {
        std::vector<double> diffs;
        double threshold;
        int64_t count;
        bool expected;
    };
    const Case cases[] = {
        {{0.01, 0.01, 0.01}, 0.02, 3, true},
        {{0.01, 0.02, 0.01}, 0.02, 3, false},      // 0.02 is not below 0.02
        {{0.5, 0.01, 0.01, 0.01}, 0.02, 3, true},  // only the last three count
        {{0.01, 0.01, 0.01, 0.5}, 0.02, 3, false},
        {{0.01, 0.01}, 0.02, 3, false},  // too few
        {{}, 0.02, 0, true},
        {{0.9}, 0.02, 0, true},  // nothing to look at
        {{}, 0.02, 1, false},
        {{0.0, 0.0, 0.0}, 0.0, 3, false},  // strictly below
        {{0.019999}, 0.02, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.diffs) + " threshold " + std::to_string(c.threshold) + " count " +
                     std::to_string(c.count));
        EXPECT_EQ(is_no_change(c.diffs, c.threshold, c.count), c.expected);
    }
}

}  // namespace
}  // namespace nordvella
