// Screenshot comparison: our 64 x 64 Lanczos reduction against libvips doing the same steps.
// Prints one table; times are the median of the runs, in milliseconds.
#include <fmt/core.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/alerts/change_score.hpp"

namespace fs = std::filesystem;
using namespace nordvella;

namespace {

constexpr int RUNS = 25;

double median_ms(const std::function<void()>& fn) {
    fn();  // warm-up
    std::vector<double> t;
    for (int i = 0; i < RUNS; ++i) {
        const auto a = std::chrono::steady_clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, vips_error_buffer());
    std::exit(1);
}

// A desktop-like picture saved as the program saves screenshots (JPEG quality 60).
void write_screenshot(const std::string& path, int w, int h, uint32_t seed) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = 160;
            if (x > w / 5 && x < w * 3 / 5 && y > h / 6 && y < h * 2 / 3)
                p[0] = p[1] = p[2] = ((y / 9) % 2 == 0 && rng() % 8 < 3) ? 20 : 245;
        }
    VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!im || vips_image_write_to_file(im, (path + "[Q=60]").c_str(), nullptr)) die("write");
    g_object_unref(im);
}

// The same steps done by libvips alone: load, 601 luma, round to 8 bits, Lanczos 3 reduction.
std::vector<uint8_t> vips_pipeline(const std::string& path, int* w, int* h) {
    VipsImage* in = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!in) die("load");
    VipsImage* matrix = vips_image_new_matrixv(3, 1, 0.299, 0.587, 0.114);
    VipsImage *grey = nullptr, *rounded = nullptr, *small = nullptr;
    if (vips_recomb(in, &grey, matrix, nullptr) || vips_round(grey, &rounded, VIPS_OPERATION_ROUND_RINT, nullptr))
        die("luma");
    VipsImage* u8 = nullptr;
    if (vips_cast_uchar(rounded, &u8, nullptr)) die("cast");
    if (vips_reduce(u8, &small, u8->Xsize / double(DIFF_SIZE), u8->Ysize / double(DIFF_SIZE), "kernel",
                    VIPS_KERNEL_LANCZOS3, nullptr))
        die("reduce");
    size_t size = 0;
    auto* mem = static_cast<uint8_t*>(vips_image_write_to_memory(small, &size));
    if (!mem) die("memory");
    *w = small->Xsize;
    *h = small->Ysize;
    std::vector<uint8_t> out(mem, mem + size);
    g_free(mem);
    for (VipsImage* i : {in, matrix, grey, rounded, u8, small}) g_object_unref(i);
    return out;
}

// libvips' reduction alone, from pixels already in memory.
std::vector<uint8_t> vips_reduce_only(const GrayImage& g) {
    VipsImage* in =
        vips_image_new_from_memory(g.pixels.data(), g.pixels.size(), g.width, g.height, 1, VIPS_FORMAT_UCHAR);
    VipsImage* small = nullptr;
    if (!in || vips_reduce(in, &small, g.width / double(DIFF_SIZE), g.height / double(DIFF_SIZE), "kernel",
                           VIPS_KERNEL_LANCZOS3, nullptr))
        die("reduce");
    size_t size = 0;
    auto* mem = static_cast<uint8_t*>(vips_image_write_to_memory(small, &size));
    std::vector<uint8_t> out(mem, mem + size);
    g_free(mem);
    g_object_unref(small);
    g_object_unref(in);
    return out;
}

int max_deviation(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return -1;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

}  // namespace

int main() {
    if (VIPS_INIT("alert_bench")) die("init");
    // Every run must do the work; the operation cache would hand back the previous result.
    vips_cache_set_max(0);
    const fs::path dir = fs::temp_directory_path() / fmt::format("nordvella-alert-bench-{}", ::getpid());
    fs::create_directories(dir);

    fmt::print("{:<11} {:<44} {:>9}  {}\n", "screenshot", "step", "median ms", "note");
    for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1280, 1024}, std::pair{1080, 1920}}) {
        const std::string a = (dir / fmt::format("a_{}x{}.jpg", w, h)).string();
        const std::string b = (dir / fmt::format("b_{}x{}.jpg", w, h)).string();
        write_screenshot(a, w, h, 1);
        write_screenshot(b, w, h, 2);
        const std::string size = fmt::format("{}x{}", w, h);

        const GrayImage grey = load_gray(a);
        const GrayImage ours = lanczos_resize(grey, DIFF_SIZE, DIFF_SIZE);
        int vw = 0, vh = 0;
        const std::vector<uint8_t> theirs = vips_pipeline(a, &vw, &vh);
        const std::vector<uint8_t> theirs_reduce = vips_reduce_only(grey);

        const double t_decode = median_ms([&] { load_gray(a); });
        const double t_ours = median_ms([&] { lanczos_resize(grey, DIFF_SIZE, DIFF_SIZE); });
        const double t_vips_reduce = median_ms([&] { vips_reduce_only(grey); });
        const double t_ours_all = median_ms([&] { lanczos_resize(load_gray(a), DIFF_SIZE, DIFF_SIZE); });
        const double t_vips_all = median_ms([&] { vips_pipeline(a, &vw, &vh); });
        const double t_diff = median_ms([&] { image_diff(a, b); });

        fmt::print("{:<11} {:<44} {:>9.2f}\n", size, "decode + luma (libvips decode, own luma)", t_decode);
        fmt::print("{:<11} {:<44} {:>9.2f}  exact 64x64\n", size, "reduce 64x64: own kernel", t_ours);
        fmt::print("{:<11} {:<44} {:>9.2f}  {}x{}, max deviation {} levels\n", size, "reduce 64x64: vips_reduce",
                   t_vips_reduce, DIFF_SIZE, DIFF_SIZE, max_deviation(ours.pixels, theirs_reduce));
        fmt::print("{:<11} {:<44} {:>9.2f}\n", size, "file -> 64x64: libvips decode + own kernel", t_ours_all);
        fmt::print("{:<11} {:<44} {:>9.2f}  {}x{}, max deviation {} levels\n", size, "file -> 64x64: libvips only",
                   t_vips_all, vw, vh, max_deviation(ours.pixels, theirs));
        fmt::print("{:<11} {:<44} {:>9.2f}\n", size, "image_diff (two files)", t_diff);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
