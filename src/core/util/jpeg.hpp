// Row-by-row JPEG decoding with libjpeg's default settings (accurate integer DCT, smooth chroma upsampling), so the
// pixels are the ones every program that decodes with those defaults sees.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nordvella {

// Largest picture the reader decodes, in pixels: the decoder's buffers (a progressive file's whole coefficient
// array) grow with it. An 8K screen is 33 million.
inline constexpr int64_t MAX_JPEG_PIXELS = 50'000'000;

class JpegReader {
public:
    // Opens the file and, when it starts with a JPEG signature, reads the header. Throws Error when the file cannot
    // be read, its header is damaged, or the picture is empty or larger than MAX_JPEG_PIXELS.
    explicit JpegReader(const std::string& path);
    ~JpegReader();
    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;

    // False when the file is no JPEG at all; nothing else may be called then.
    bool is_jpeg() const { return is_jpeg_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Bytes per pixel of the rows: 1 for grey, 4 for colour (red, green, blue and an unused byte, which keeps every
    // pixel on a 32-bit word); 0 for the colour models the reader leaves to others (CMYK, YCCK).
    int pixel_bytes() const { return pixel_bytes_; }

    // Decodes the next rows into `rows[0..count)` (width() x pixel_bytes() bytes each) and returns how many it wrote,
    // at least one while rows remain, 0 after the last. Throws Error on damaged or truncated data: every libjpeg
    // warning counts as damage, so no half-grey picture ever comes out.
    int read_rows(uint8_t* const* rows, int count);
    // After the last row: reads up to the end marker. Throws Error when the file stops short of it.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
    bool is_jpeg_ = false;
    int width_ = 0;
    int height_ = 0;
    int pixel_bytes_ = 0;
};

}  // namespace nordvella
