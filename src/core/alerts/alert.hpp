// Change detection between two screenshots, the no-change test, and one alert mail over SMTP.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/config.hpp"

namespace nordvella {

// Side of the square that both images are reduced to before they are compared.
inline constexpr int DIFF_SIZE = 64;
// Seconds allowed for connecting and for each reply or transfer step of a mail.
inline constexpr long SMTP_TIMEOUT_SEC = 15;
// The longest a whole mail may take.
inline constexpr long SMTP_TOTAL_TIMEOUT_SEC = 120;
// A PEM file of trusted authorities for the mail server's certificate; unset or empty means the system store.
inline constexpr const char* SMTP_CA_BUNDLE_ENV = "NORDVELLA_SMTP_CA_BUNDLE";

// Mean absolute difference of the two files' 64 x 64 grayscale reductions, from 0.0 (same) to 1.0 (black against
// white). Logs an error line and throws Error when a file cannot be opened or decoded.
double image_diff(const std::string& path_a, const std::string& path_b);

// True when `diffs` holds at least `count` values and the last `count` of them are all below `threshold`.
bool is_no_change(const std::vector<double>& diffs, double threshold, int64_t count);

// Sends one mail to `alert_email`. True when sent, or skipped in practice mode or for missing settings;
// false (with an error line) when sending failed. Never throws.
bool send_email(const std::string& subject, const std::string& body, const Config& cfg, bool dry_run);

// --- building blocks, visible for the tests and the benchmark ---

// An 8-bit single-channel raster, row by row.
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// Decodes an image file to 8-bit luma (alpha ignored). Throws Error with the decoder's reason.
GrayImage load_gray(const std::string& path);
// ITU-R 601-2 luma of one pixel, rounded to the nearest level (16-bit fixed-point weights that add up to 1).
inline uint8_t luma_601(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint8_t>((r * 19595u + g * 38470u + b * 7471u + 0x8000u) >> 16);
}
// Lanczos (three lobes) resampling to exactly width x height over the whole source: horizontal pass, then vertical,
// each rounded to 8 bits.
GrayImage lanczos_resize(const GrayImage& src, int width, int height);
// Sum of |a - b| over the pixels divided by (pixel count x 255); both images must have the same size.
double mean_abs_diff(const GrayImage& a, const GrayImage& b);

// The complete message as it goes on the wire (CRLF line ends). Throws Error for a header value with a line break.
std::string build_message(const std::string& subject, const std::string& body, const std::string& from,
                           const std::string& to);
// A header value, as RFC 2047 encoded words in UTF-8 when it holds anything outside printable ASCII.
std::string encode_header(const std::string& name, const std::string& value);

}  // namespace nordvella
