// The row-by-row JPEG reader: Pillow's pixels for every layout, and damaged or oversized files refused.
#include "core/util/jpeg.hpp"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/util/errors.hpp"
#include "support/fixtures.hpp"
#include "support/smtp_server.hpp"  // system_python

namespace nordvella {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// How a test file is encoded: colour model, sampling factors of the first component (the others are 1x1).
struct Layout {
    const char* name;
    J_COLOR_SPACE space;  // JCS_GRAYSCALE, JCS_RGB (stored as YCbCr) or JCS_CMYK
    int h_samp, v_samp;
    bool progressive;
    int width, height;
};

// A picture with edges, gradients and saturated colours, so that upsampling and clipping both matter.
uint8_t sample(int x, int y, int c) {
    const bool edge = ((x / 7) + (y / 5)) % 2 == 0;
    switch (c) {
        case 0:
            return edge ? 255 : static_cast<uint8_t>(x * 3);
        case 1:
            return static_cast<uint8_t>((x * 5 + y * 11) & 255);
        case 2:
            return edge ? 0 : static_cast<uint8_t>(255 - y * 2);
        default:
            return static_cast<uint8_t>(y * 7);
    }
}

// Encodes with libjpeg directly: libvips cannot write every sampling layout.
std::string encode(const Layout& l, int quality = 75) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    const int channels = l.space == JCS_GRAYSCALE ? 1 : l.space == JCS_CMYK ? 4 : 3;
    c.image_width = static_cast<JDIMENSION>(l.width);
    c.image_height = static_cast<JDIMENSION>(l.height);
    c.input_components = channels;
    c.in_color_space = l.space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.comp_info[0].h_samp_factor = l.h_samp;
    c.comp_info[0].v_samp_factor = l.v_samp;
    for (int i = 1; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
    if (l.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(l.width) * channels);
    while (c.next_scanline < c.image_height) {
        const int y = static_cast<int>(c.next_scanline);
        for (int x = 0; x < l.width; ++x)
            for (int ch = 0; ch < channels; ++ch) row[static_cast<size_t>(x) * channels + ch] = sample(x, y, ch);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string out(reinterpret_cast<const char*>(mem), size);
    std::free(mem);
    return out;
}

// Every row of the file through the reader, `batch` rows per call, colour as RGB.
std::vector<uint8_t> read_all(const std::string& path, int batch = 16) {
    JpegReader r(path);
    EXPECT_TRUE(r.is_jpeg());
    const size_t stride = static_cast<size_t>(r.width()) * r.pixel_bytes();
    std::vector<uint8_t> out(stride * r.height());
    std::vector<uint8_t*> rows(batch);
    for (int y = 0; y < r.height();) {
        for (int i = 0; i < batch; ++i) rows[i] = out.data() + stride * std::min(y + i, r.height() - 1);
        const int n = r.read_rows(rows.data(), std::min(batch, r.height() - y));
        EXPECT_GT(n, 0);
        if (n <= 0) break;
        y += n;
    }
    EXPECT_EQ(r.read_rows(rows.data(), batch), 0);
    r.finish();
    if (r.pixel_bytes() != 4) return out;
    std::vector<uint8_t> rgb;  // without the unused fourth byte
    for (size_t i = 0; i < out.size(); i += 4) rgb.insert(rgb.end(), out.begin() + i, out.begin() + i + 3);
    return rgb;
}

class JpegReaderTest : public ::testing::Test {
protected:
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    TempDir dir_;
};

TEST_F(JpegReaderTest, PixelsArePillowsForEveryLayout) {
    const Layout layouts[] = {
        {"grey", JCS_GRAYSCALE, 1, 1, false, 301, 77},
        {"h2v2", JCS_RGB, 2, 2, false, 1280, 720},
        {"h2v2_odd", JCS_RGB, 2, 2, false, 333, 99},
        {"h2v1", JCS_RGB, 2, 1, false, 257, 31},
        {"h1v2", JCS_RGB, 1, 2, false, 65, 129},
        {"h1v1", JCS_RGB, 1, 1, false, 100, 61},
        {"h2v2_progressive", JCS_RGB, 2, 2, true, 517, 203},
        {"h1v1_progressive", JCS_RGB, 1, 1, true, 211, 13},
        {"grey_progressive", JCS_GRAYSCALE, 1, 1, true, 97, 45},
        {"tiny", JCS_RGB, 2, 2, false, 1, 1},
    };
    // Pillow writes the decoded bytes of each file beside it, all in one run.
    std::string script =
        "import sys\nfrom PIL import Image\nfor p in sys.argv[1:]:\n"
        "    with Image.open(p) as im:\n        open(p + '.raw', 'wb').write(im.tobytes())\n";
    std::vector<std::string> argv{test::system_python(), "-c", script};
    for (const Layout& l : layouts) {
        test::write_text(file(std::string(l.name) + ".jpg"), encode(l));
        argv.push_back(file(std::string(l.name) + ".jpg"));
    }
    const auto r = test::run_program(argv, dir_.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;

    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string path = file(std::string(l.name) + ".jpg");
        JpegReader reader(path);
        EXPECT_EQ(reader.width(), l.width);
        EXPECT_EQ(reader.height(), l.height);
        EXPECT_EQ(reader.pixel_bytes(), l.space == JCS_GRAYSCALE ? 1 : 4);
        const std::string theirs = test::read_text(path + ".raw");
        for (const int batch : {1, 16}) {
            const std::vector<uint8_t> mine = read_all(path, batch);
            ASSERT_EQ(mine.size(), theirs.size());
            EXPECT_TRUE(std::equal(mine.begin(), mine.end(), reinterpret_cast<const uint8_t*>(theirs.data())))
                << "batch " << batch;
        }
    }
}

TEST_F(JpegReaderTest, OtherFilesAndColourModelsAreLeftToTheCaller) {
    test::write_text(file("a.png"), "\x89PNG\r\n\x1a\n rest of a PNG");
    EXPECT_FALSE(JpegReader(file("a.png")).is_jpeg());
    test::write_text(file("empty.jpg"), "");
    EXPECT_FALSE(JpegReader(file("empty.jpg")).is_jpeg());
    test::write_text(file("cmyk.jpg"), encode({"cmyk", JCS_CMYK, 1, 1, false, 40, 30}));
    JpegReader cmyk(file("cmyk.jpg"));
    EXPECT_TRUE(cmyk.is_jpeg());
    EXPECT_EQ(cmyk.pixel_bytes(), 0);
    EXPECT_THROW(JpegReader(file("missing.jpg")), Error);
}

// A torn file (cut short, or its end never written) is an error, wherever it stops; never a picture.
TEST_F(JpegReaderTest, DamagedFilesFail) {
    for (const bool progressive : {false, true}) {
        const std::string whole = encode({"shot", JCS_RGB, 2, 2, progressive, 640, 480}, 60);
        const struct {
            const char* name;
            std::string data;
        } cases[] = {
            {"header cut", whole.substr(0, 100)},
            {"cut after a quarter", whole.substr(0, whole.size() / 4)},
            {"cut in the middle", whole.substr(0, whole.size() / 2)},
            {"end marker missing", whole.substr(0, whole.size() - 2)},
            {"end never written", whole.substr(0, whole.size() / 2) + std::string(whole.size() / 2, '\0')},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (progressive ? " (progressive)" : ""));
            test::write_text(file("torn.jpg"), c.data);
            EXPECT_THROW(read_all(file("torn.jpg")), Error);
        }
    }
}

TEST_F(JpegReaderTest, OversizedPicturesAreRefusedFromTheirHeader) {
    // A small file whose frame header claims 60000 x 60000 pixels.
    std::string data = encode({"small", JCS_RGB, 2, 2, false, 16, 16});
    const size_t sof = data.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    for (const size_t at : {sof + 5, sof + 7}) {  // height, then width, big-endian
        data[at] = static_cast<char>(60000 >> 8);
        data[at + 1] = static_cast<char>(60000 & 255);
    }
    test::write_text(file("huge.jpg"), data);
    try {
        JpegReader r(file("huge.jpg"));
        ADD_FAILURE() << "opened";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("60000x60000"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace nordvella
