// The change score between two screenshots and the no-change test built on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nordvella {

// Side of the square that both images are reduced to before they are compared.
inline constexpr int DIFF_SIZE = 64;

// Mean absolute difference of the two files' 64 x 64 grayscale reductions, from 0.0 (same) to 1.0 (black against
// white). Logs an error line and throws Error when a file cannot be opened or decoded.
double image_diff(const std::string& path_a, const std::string& path_b);

// True when `diffs` holds at least `count` values and the last `count` of them are all below `threshold`.
bool is_no_change(const std::vector<double>& diffs, double threshold, int64_t count);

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
// The file's 64 x 64 grayscale reduction that image_diff compares.
GrayImage reduce_file(const std::string& path);

// Each monitor's last shot as its 64 x 64 reduction, kept by the capture worker between ticks so that a score
// decodes only the new file. Used by one thread.
class ChangeScoreCache {
public:
    // The same result as image_diff(new_path, previous_path). The previous file's reduction is the one kept for
    // `monitor` when that came from this very file, unchanged (same path, size and modification time); otherwise
    // the file is read. Keeps the new file's reduction for the monitor. Fails and logs as image_diff does.
    double score(int monitor, const std::string& new_path, const std::string& previous_path);
    // Files decoded so far.
    int64_t files_read() const { return files_read_; }

private:
    struct Stamp {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type mtime;
        bool operator==(const Stamp&) const = default;
    };
    struct Kept {
        std::string path;
        Stamp stamp;
        GrayImage small;
    };
    static std::optional<Stamp> stamp_of(const std::string& path);
    GrayImage read(const std::string& path);
    std::map<int, Kept> kept_;
    int64_t files_read_ = 0;
};

}  // namespace nordvella
