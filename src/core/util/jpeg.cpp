#include "core/util/jpeg.hpp"

// clang-format off
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "core/util/errors.hpp"

namespace nordvella {

namespace {

// libjpeg reports failures through these callbacks; both end the call in progress by jumping back to the setjmp of
// the JpegReader member that made it, with the message kept here.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    err->pub.format_message(cinfo, err->message);
    std::longjmp(err->jump, 1);
}

// A warning means damaged data (a truncated file, a corrupt segment) that libjpeg would paper over with grey.
void on_message(j_common_ptr cinfo, int level) {
    if (level < 0) on_error(cinfo);
}

}  // namespace

struct JpegReader::State {
    ErrorManager err{};
    jpeg_decompress_struct cinfo{};
    std::FILE* file = nullptr;
    bool created = false;

    ~State() {
        if (created) jpeg_destroy_decompress(&cinfo);
        if (file) std::fclose(file);
    }
};

JpegReader::JpegReader(const std::string& path) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.file = std::fopen(path.c_str(), "rb");
    if (!s.file) throw Error("cannot open " + path + ": " + std::strerror(errno));
    unsigned char magic[3] = {};
    is_jpeg_ = std::fread(magic, 1, 3, s.file) == 3 && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
    if (!is_jpeg_) return;
    std::rewind(s.file);

    s.cinfo.err = jpeg_std_error(&s.err.pub);
    s.err.pub.error_exit = on_error;
    s.err.pub.emit_message = on_message;
    if (setjmp(s.err.jump)) throw Error(std::string("JPEG header of ") + path + ": " + s.err.message);
    jpeg_create_decompress(&s.cinfo);
    s.created = true;
    jpeg_stdio_src(&s.cinfo, s.file);
    jpeg_read_header(&s.cinfo, TRUE);

    width_ = static_cast<int>(s.cinfo.image_width);
    height_ = static_cast<int>(s.cinfo.image_height);
    if (width_ <= 0 || height_ <= 0 || static_cast<int64_t>(width_) * height_ > MAX_JPEG_PIXELS)
        throw Error("JPEG picture of " + std::to_string(width_) + "x" + std::to_string(height_) + " pixels in " + path +
                    " is empty or too large");
    switch (s.cinfo.jpeg_color_space) {
        case JCS_GRAYSCALE:
            s.cinfo.out_color_space = JCS_GRAYSCALE;
            pixel_bytes_ = 1;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            s.cinfo.out_color_space = JCS_EXT_RGBX;  // the same colour conversion as JCS_RGB, one byte wider
            pixel_bytes_ = 4;
            break;
        default:
            return;  // CMYK and the like
    }
    jpeg_start_decompress(&s.cinfo);
    if (static_cast<int>(s.cinfo.output_components) != pixel_bytes_) throw Error("unexpected JPEG output in " + path);
}

JpegReader::~JpegReader() = default;

int JpegReader::read_rows(uint8_t* const* rows, int count) {
    State& s = *state_;
    if (s.cinfo.output_scanline >= s.cinfo.output_height || count <= 0) return 0;
    if (setjmp(s.err.jump)) throw Error(std::string("damaged JPEG data: ") + s.err.message);
    // libjpeg's row pointers are not const; it only writes through them.
    const JDIMENSION n = jpeg_read_scanlines(&s.cinfo, const_cast<JSAMPARRAY>(rows), static_cast<JDIMENSION>(count));
    if (n == 0) throw Error("JPEG data ends early");
    return static_cast<int>(n);
}

void JpegReader::finish() {
    State& s = *state_;
    if (s.cinfo.output_scanline < s.cinfo.output_height) throw Error("JPEG rows left unread");
    if (setjmp(s.err.jump)) throw Error(std::string("damaged JPEG data: ") + s.err.message);
    jpeg_finish_decompress(&s.cinfo);
}

}  // namespace nordvella
