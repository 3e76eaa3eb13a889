#include "core/capture/capture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include "core/util/atomic_file.hpp"
#include "core/util/errors.hpp"
#include "platform/screens.hpp"
#include "support/fixtures.hpp"
#include "support/image_file.hpp"

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::InTempDir;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

DateTime at(int y, int mo, int d, int h, int mi, int s) {
    DateTime t;
    t.year = y, t.month = mo, t.day = d, t.hour = h, t.minute = mi, t.second = s;
    return t;
}

Image gradient(int w, int h, int ch) {
    Image img(w, h, ch);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < ch; ++c)
                img.row(y)[x * ch + c] = static_cast<uint8_t>(c == 3 ? 255 : (x * 255 / w + y * 3 + c * 60) % 256);
    return img;
}

Image decode(const std::string& jpeg) {
    TempDir dir;
    write_text(dir / "x.jpg", jpeg);
    return load_image((dir / "x.jpg").string());
}

// ---- JPEG structure ----------------------------------------------------------------------------------------------

struct Segment {
    uint8_t marker;
    std::string body;
};

// The marker segments from SOI up to the start of the entropy-coded data.
std::vector<Segment> segments(const std::string& jpeg) {
    std::vector<Segment> out;
    EXPECT_GE(jpeg.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[0]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(jpeg[1]), 0xD8);
    size_t pos = 2;
    while (pos + 4 <= jpeg.size()) {
        EXPECT_EQ(static_cast<uint8_t>(jpeg[pos]), 0xFF);
        const uint8_t marker = static_cast<uint8_t>(jpeg[pos + 1]);
        const size_t len = (static_cast<uint8_t>(jpeg[pos + 2]) << 8) | static_cast<uint8_t>(jpeg[pos + 3]);
        out.push_back({marker, jpeg.substr(pos + 4, len - 2)});
        if (marker == 0xDA) break;
        pos += 2 + len;
    }
    return out;
}

// The IJG quantisation table for luminance at a quality, in zig-zag order as a DQT segment holds it.
std::array<int, 64> ijg_luminance_table(int quality) {
    static const int base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                 14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                 18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<int, 64> out{};
    for (int k = 0; k < 64; ++k) out[k] = std::clamp((base[zigzag[k]] * scale + 50) / 100, 1, 255);
    return out;
}

TEST(CompressJpeg, BaselineWithOptimisedHuffmanTablesQualitySixtyAndNoMetadata) {
    const std::string jpeg = compress_jpeg(gradient(1600, 900, 3));
    ASSERT_EQ(static_cast<uint8_t>(jpeg[jpeg.size() - 2]), 0xFF);
    ASSERT_EQ(static_cast<uint8_t>(jpeg.back()), 0xD9);
    bool sof0 = false, luminance_table = false;
    int huffman_tables = 0;
    // Bit-length counts of the four example tables of the JPEG standard, which an unoptimised encoder writes.
    const std::string standard_bits[] = {
        std::string("\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00", 16),
        std::string("\x00\x03\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00", 16),
        std::string("\x00\x02\x01\x03\x03\x02\x04\x03\x05\x05\x04\x04\x00\x00\x01\x7d", 16),
        std::string("\x00\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\x00\x01\x02\x77", 16)};
    for (const Segment& s : segments(jpeg)) {
        // Only the JFIF header may appear; no Exif, XMP, ICC profile or comment.
        if (s.marker >= 0xE0 && s.marker <= 0xEF) {
            EXPECT_EQ(s.marker, 0xE0) << "APP" << (s.marker - 0xE0) << " segment";
            EXPECT_EQ(s.body.substr(0, 5), std::string("JFIF\0", 5));
        }
        EXPECT_NE(s.marker, 0xFE) << "comment segment";
        EXPECT_FALSE(s.marker >= 0xC1 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC)
            << "non-baseline frame marker " << std::hex << int(s.marker);
        if (s.marker == 0xC0) {
            sof0 = true;
            EXPECT_EQ(static_cast<uint8_t>(s.body[0]), 8);  // 8-bit samples
            EXPECT_EQ(static_cast<uint8_t>(s.body[5]), 3);  // three components
        }
        if (s.marker == 0xDB) {
            // Tables of 1 + 64 bytes each; table 0 is luminance.
            for (size_t p = 0; p + 65 <= s.body.size(); p += 65) {
                if ((s.body[p] & 0x0F) != 0) continue;
                luminance_table = true;
                const auto expected = ijg_luminance_table(60);
                for (int k = 0; k < 64; ++k) EXPECT_EQ(static_cast<uint8_t>(s.body[p + 1 + k]), expected[k]) << k;
            }
        }
        if (s.marker == 0xC4) {
            size_t p = 0;
            while (p + 17 <= s.body.size()) {
                const std::string bits = s.body.substr(p + 1, 16);
                for (const auto& standard : standard_bits) EXPECT_NE(bits, standard) << "a standard Huffman table";
                size_t symbols = 0;
                for (char b : bits) symbols += static_cast<uint8_t>(b);
                p += 17 + symbols;
                ++huffman_tables;
            }
        }
    }
    EXPECT_TRUE(sof0);
    EXPECT_TRUE(luminance_table);
    EXPECT_EQ(huffman_tables, 4);
}

struct SizeCase {
    int w, h, out_w, out_h;
};

TEST(CompressJpeg, ScalesToAtMost1280WideWithTheHeightRoundedDown) {
    const SizeCase cases[] = {
        {2560, 1440, 1280, 720},  {1366, 768, 1280, 719},   {3840, 1600, 1280, 533},
        {1280, 1024, 1280, 1024}, {1080, 1920, 1080, 1920}, {1281, 1, 1280, 1},
    };
    for (const auto& c : cases) {
        const Image out = decode(compress_jpeg(gradient(c.w, c.h, 3)));
        EXPECT_EQ(out.width, c.out_w) << c.w << "x" << c.h;
        EXPECT_EQ(out.height, c.out_h) << c.w << "x" << c.h;
        EXPECT_EQ(out.channels, 3);
    }
}

TEST(CompressJpeg, KeepsTheContentWhenScaling) {
    // Left half red, right half blue: the colours stay put after scaling and encoding.
    Image img(2560, 1440, 3);
    for (int y = 0; y < 1440; ++y)
        for (int x = 0; x < 2560; ++x) {
            uint8_t* p = img.row(y) + x * 3;
            p[0] = x < 1280 ? 220 : 10;
            p[2] = x < 1280 ? 10 : 220;
        }
    const Image out = decode(compress_jpeg(img));
    const uint8_t* left = out.row(360) + 300 * 3;
    const uint8_t* right = out.row(360) + 1000 * 3;
    EXPECT_NEAR(left[0], 220, 6);
    EXPECT_NEAR(left[2], 10, 6);
    EXPECT_NEAR(right[0], 10, 6);
    EXPECT_NEAR(right[2], 220, 6);
}

TEST(CompressJpeg, GrayAndRgbaInputsComeOutAsRgb) {
    Image gray(1600, 100, 1);
    std::fill(gray.pixels.begin(), gray.pixels.end(), 128);
    Image rgba(300, 200, 4);
    for (size_t i = 0; i < rgba.pixels.size(); i += 4) {
        rgba.pixels[i] = 200, rgba.pixels[i + 1] = 60, rgba.pixels[i + 2] = 30;
        rgba.pixels[i + 3] = 0;  // fully transparent: the colour is kept, not composited
    }
    Image gray_alpha(200, 100, 2);
    for (size_t i = 0; i < gray_alpha.pixels.size(); i += 2) gray_alpha.pixels[i] = 90, gray_alpha.pixels[i + 1] = 10;

    const struct {
        const Image* img;
        int w, h;
        int r, g, b;
    } cases[] = {{&gray, 1280, 80, 128, 128, 128}, {&rgba, 300, 200, 200, 60, 30}, {&gray_alpha, 200, 100, 90, 90, 90}};
    for (const auto& c : cases) {
        const std::string jpeg = compress_jpeg(*c.img);
        for (const Segment& s : segments(jpeg)) {
            if (s.marker == 0xC0) {
                EXPECT_EQ(static_cast<uint8_t>(s.body[5]), 3);
            }
        }
        const Image out = decode(jpeg);
        ASSERT_EQ(out.channels, 3);
        EXPECT_EQ(out.width, c.w);
        EXPECT_EQ(out.height, c.h);
        const uint8_t* p = out.row(c.h / 2) + (c.w / 2) * 3;
        EXPECT_NEAR(p[0], c.r, 4);
        EXPECT_NEAR(p[1], c.g, 4);
        EXPECT_NEAR(p[2], c.b, 4);
    }
}

TEST(CompressJpeg, RejectsAnEmptyImage) {
    EXPECT_THROW(compress_jpeg(Image()), Error);
    Image broken(10, 10, 3);
    broken.pixels.resize(5);
    EXPECT_THROW(compress_jpeg(broken), Error);
}

// ---- maybe_blur --------------------------------------------------------------------------------------------------

// The standard deviation of the blur, read from a blurred step edge: the differences across the edge are the
// kernel itself.
double measured_sigma(const Image& img, bool across_columns) {
    const int n = across_columns ? img.width : img.height;
    auto value = [&](int i) {
        return across_columns ? img.row(img.height / 2)[i * img.channels] : img.row(i)[(img.width / 2) * img.channels];
    };
    double sum = 0, first = 0, second = 0;
    for (int i = 0; i + 1 < n; ++i) {
        const double d = value(i + 1) - value(i);
        sum += d, first += d * i;
    }
    const double mean = first / sum;
    for (int i = 0; i + 1 < n; ++i) {
        const double d = value(i + 1) - value(i);
        second += d * (i - mean) * (i - mean);
    }
    return std::sqrt(second / sum);
}

ImagePtr step_edge(bool vertical_edge) {
    auto img = std::make_shared<Image>(240, 240, 3);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 240; ++x)
            for (int c = 0; c < 3; ++c) img->row(y)[x * 3 + c] = (vertical_edge ? x : y) >= 120 ? 255 : 0;
    return img;
}

TEST(MaybeBlur, OffReturnsTheVeryImageUnchanged) {
    const ImagePtr img = step_edge(true);
    const std::vector<uint8_t> before = img->pixels;
    const ImagePtr out = maybe_blur(img, false, 8);
    EXPECT_EQ(out.get(), img.get());
    EXPECT_EQ(out->pixels, before);
}

TEST(MaybeBlur, OnBlurWithTheWholeRadiusButAtLeastOne) {
    const struct {
        int64_t radius;
        double sigma;
    } cases[] = {{0, 1.0}, {-3, 1.0}, {1, 1.0}, {2, 2.0}, {8, 8.0}};
    for (const auto& c : cases) {
        for (bool vertical_edge : {true, false}) {
            const ImagePtr img = step_edge(vertical_edge);
            const std::vector<uint8_t> before = img->pixels;
            const ImagePtr out = maybe_blur(img, true, c.radius);
            ASSERT_NE(out.get(), img.get());
            EXPECT_EQ(img->pixels, before) << "the input must stay as it was";
            EXPECT_NE(out->pixels, before) << "radius " << c.radius;
            EXPECT_EQ(out->width, 240);
            EXPECT_EQ(out->height, 240);
            EXPECT_NEAR(measured_sigma(*out, vertical_edge), c.sigma, 0.06 * c.sigma + 0.05)
                << "radius " << c.radius << (vertical_edge ? " across columns" : " across rows");
            // Far from the edge a flat area stays flat.
            EXPECT_EQ(out->row(5)[5 * 3], 0);
            EXPECT_EQ(out->row(234)[234 * 3], 255);
        }
    }
}

TEST(MaybeBlur, AHugeRadiusIsCappedInsteadOfStallingTheCapture) {
    auto img = std::make_shared<Image>(300, 200, 3);
    for (size_t i = 0; i < img->pixels.size(); ++i) img->pixels[i] = static_cast<uint8_t>((i * 7) % 251);
    const ImagePtr capped = maybe_blur(img, true, MAX_BLUR_RADIUS);
    EXPECT_EQ(maybe_blur(img, true, 1000000000)->pixels, capped->pixels);
    EXPECT_NE(capped->pixels, img->pixels);
}

// ---- save_capture -------------------------------------------------------------------------------------------------

class SaveCapture : public InTempDir {};

TEST_F(SaveCapture, WritesTheNamedFileIntoANewFolderAndReturnsItsAbsolutePath) {
    const std::string path = save_capture("JPEGDATA", "data/screenshots", "staff01", at(2024, 5, 1, 9, 30, 5), 2);
    const fs::path expected = fs::canonical(fs::current_path()) / "data/screenshots/staff01_20240501_093005_mon2.jpg";
    EXPECT_EQ(path, expected.string());
    EXPECT_TRUE(fs::path(path).is_absolute());
    EXPECT_EQ(read_text(path), "JPEGDATA");
}

TEST_F(SaveCapture, FileNamesCarryUserTimeAndMonitor) {
    EXPECT_EQ(capture_file_name("staff01", at(2024, 5, 1, 9, 30, 5), 0), "staff01_20240501_093005_mon0.jpg");
    EXPECT_EQ(capture_file_name("u", at(2023, 12, 31, 23, 59, 59), 11), "u_20231231_235959_mon11.jpg");
    EXPECT_EQ(capture_file_name("staff01", at(2024, 5, 1, 9, 30, 5), 1, "_proof"),
              "staff01_20240501_093005_mon1_proof.jpg");
}

// An id made from a sign-in address cannot leave the folder or name one: only its file-name form is used.
TEST_F(SaveCapture, UserIdsThatAreNoFileNameStayInsideTheFolder) {
    const struct {
        const char* user_id;
        const char* prefix;
    } cases[] = {{"a/b@x", "a_b_x"}, {"../x", "___x"},           {"..", "__"},
                 {"", "user"},       {"山田.太郎", "山田_太郎"}, {"/etc/cron.d/x", "_etc_cron_d_x"}};
    for (const auto& c : cases) {
        const std::string path = save_capture("JPEGDATA", "shots", c.user_id, at(2024, 5, 1, 9, 30, 5), 0);
        EXPECT_EQ(path, (fs::canonical("shots") / (std::string(c.prefix) + "_20240501_093005_mon0.jpg")).string())
            << c.user_id;
        EXPECT_EQ(read_text(path), "JPEGDATA");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1) << "nothing outside shots/";
}

TEST_F(SaveCapture, SavingTheSameSecondAndMonitorAgainReplacesTheFile) {
    const DateTime ts = at(2024, 5, 1, 9, 30, 5);
    const std::string first = save_capture(std::string(5000, 'a'), "shots", "staff01", ts, 0);
    const std::string second = save_capture("short", "shots", "staff01", ts, 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(read_text(second), "short");
    EXPECT_EQ(std::distance(fs::directory_iterator("shots"), fs::directory_iterator()), 1);
}

TEST_F(SaveCapture, ResolvesSymbolicLinksInTheFolder) {
    fs::create_directories("real/place");
    fs::create_directory_symlink("real/place", "linked");
    const std::string path = save_capture("x", "linked", "staff01", at(2024, 5, 1, 9, 30, 5), 0);
    EXPECT_EQ(path, (fs::canonical("real/place") / "staff01_20240501_093005_mon0.jpg").string());
}

TEST_F(SaveCapture, AFolderThatCannotBeCreatedOrAFileThatCannotBeWrittenIsAFailure) {
    write_text("blocker", "a file");
    EXPECT_ANY_THROW(save_capture("x", "blocker/shots", "staff01", at(2024, 5, 1, 9, 30, 5), 0));
    // A folder where the file should go.
    fs::create_directories("shots/staff01_20240501_093005_mon0.jpg");
    EXPECT_THROW(save_capture("x", "shots", "staff01", at(2024, 5, 1, 9, 30, 5), 0), Error);
    EXPECT_EQ(std::distance(fs::directory_iterator("shots"), fs::directory_iterator()), 1);  // no temporary file left
}

// Whether a name in the folder is the temporary file of the shot the cases below write.
bool is_shot_temp_name(const std::string& name) {
    return is_atomic_temp_name(name, "staff01_20240501_093005_mon0.jpg");
}

// Names in the folder other than temporary files.
std::vector<std::string> final_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (!is_shot_temp_name(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
}

// The child halves of the kill and full-disk cases below, each in a process of its own.
const bool writer_job = test::add_child_job("write-forever", [] {
    const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
    for (int i = 0;; ++i) save_capture(i % 2 ? a : b, "shots", "staff01", at(2024, 5, 1, 9, 30, 5), 0);
    return 0;
});
const bool full_disk_job = test::add_child_job("full-disk", [] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
        save_capture(std::string(1 << 20, 'x'), "shots", "staff01", at(2024, 5, 1, 9, 30, 5), 0);
    } catch (const Error&) {
        return fs::is_empty("shots") ? 0 : 2;
    }
    return 1;
});

// A kill at the moment the file is written never leaves a torn shot under its name: the name holds the old file or
// the new one, whole.
TEST_F(SaveCapture, AKillWhileWritingLeavesTheNameWholeOrAbsent) {
    const DateTime ts = at(2024, 5, 1, 9, 30, 5);
    const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
    const std::string path = save_capture(a, "shots", "staff01", ts, 0);
    int torn_moments = 0;
    for (int round = 0; round < 10; ++round) {
        for (const auto& e : fs::directory_iterator("shots"))
            if (is_shot_temp_name(e.path().filename().string())) fs::remove(e.path());
        const pid_t pid = test::start_child_job("write-forever");
        // Kill as soon as a write is under way.
        bool writing = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!writing && std::chrono::steady_clock::now() < deadline)
            for (const auto& e : fs::directory_iterator("shots"))
                if (is_shot_temp_name(e.path().filename().string())) writing = true;
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        if (writing) ++torn_moments;
        EXPECT_EQ(final_names("shots"), std::vector<std::string>{"staff01_20240501_093005_mon0.jpg"});
        const std::string now = read_text(path);
        EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    }
    EXPECT_GT(torn_moments, 0);
}

// A full disk (here: a file size limit) fails the write and leaves neither a torn file nor a temporary one.
TEST_F(SaveCapture, AFullDiskFailsWithoutLeavingAnything) {
    const pid_t pid = test::start_child_job("full-disk");
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure reported, 2: something left in the folder";
}

// ---- load_image -------------------------------------------------------------------------------------------------

class LoadImage : public InTempDir {};

TEST_F(LoadImage, DecodesOurJpegAndFailsOnMissingBrokenOrTruncatedFiles) {
    const std::string jpeg = compress_jpeg(gradient(320, 200, 3));
    write_text("good.jpg", jpeg);
    const Image img = load_image("good.jpg");
    EXPECT_EQ(img.width, 320);
    EXPECT_EQ(img.height, 200);
    EXPECT_EQ(img.channels, 3);
    EXPECT_EQ(img.pixels.size(), 320u * 200 * 3);

    write_text("garbage.jpg", "this is not an image");
    write_text("truncated.jpg", jpeg.substr(0, jpeg.size() / 2));
    for (const char* bad : {"missing.jpg", "garbage.jpg", "truncated.jpg"}) EXPECT_THROW(load_image(bad), Error) << bad;
}

// ---- capture without a display ----------------------------------------------------------------------------------

TEST(CaptureScreens, WithoutADisplayReportsTheCaptureError) {
    for (std::optional<std::string> display : {std::optional<std::string>(), std::optional<std::string>(":4093")}) {
        ScopedEnv env("DISPLAY", display);
        try {
            capture_screens();
            ADD_FAILURE() << "capture succeeded without a display";
        } catch (const CaptureError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("スクリーンショット撮影に失敗しました: ", 0), 0u) << what;
            EXPECT_GT(what.size(), std::string("スクリーンショット撮影に失敗しました: ").size());
        }
    }
}

TEST(CaptureFacility, CanBeLoadedWithoutADisplayAndHasAName) {
    ScopedEnv env("DISPLAY", std::nullopt);
    EXPECT_TRUE(screen_capture_available());
    EXPECT_FALSE(capture_facility_name().empty());
}

}  // namespace
}  // namespace nordvella
