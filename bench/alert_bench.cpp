// Change score per tick: ours (decode the new screenshot, reduce it to 64 x 64, compare with the reduction kept
// from the previous tick) against Pillow doing the same comparison, in the same run, alternating. Also the steps
// of one score and the 64 x 64 reduction done by our kernel, by the capture resampler and by libvips.
#include <fmt/core.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/alerts/change_score.hpp"
#include "core/capture/image.hpp"
#include "pillow_server.hpp"

namespace fs = std::filesystem;
using namespace nordvella;
using nordvella::bench::json_number;
using nordvella::bench::PillowServer;

namespace {

constexpr int REPS = 15;
constexpr int SHOTS = 4;  // files the ticks cycle through

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpu_ms_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Wall and CPU milliseconds of one call.
struct Timing {
    double ms = 0, cpu_ms = 0;
};
Timing timed(const std::function<void()>& fn) {
    const double c0 = cpu_ms_now();
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
            cpu_ms_now() - c0};
}

// Median wall and CPU milliseconds of `fn`, as two columns.
std::string median_ms(const std::function<void()>& fn, int decimals = 2) {
    fn();  // warm-up
    std::vector<double> wall, cpu;
    for (int i = 0; i < REPS; ++i) {
        const Timing t = timed(fn);
        wall.push_back(t.ms);
        cpu.push_back(t.cpu_ms);
    }
    return fmt::format("{:>9.{}f} {:>9.{}f}", median(wall), decimals, median(cpu), decimals);
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, vips_error_buffer());
    std::exit(1);
}

// A desktop-like picture with a window at `shift`, saved as the program saves screenshots (JPEG quality 60).
void write_screenshot(const std::string& path, int w, int h, int shift) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
    std::mt19937 rng(static_cast<uint32_t>(shift) + 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(y * 255 / h);
            p[2] = 160;
            const int x0 = w / 5 + shift;
            if (x > x0 && x < x0 + w * 2 / 5 && y > h / 6 && y < h * 2 / 3)
                p[0] = p[1] = p[2] = ((y / 9) % 2 == 0 && rng() % 8 < 3) ? 20 : 245;
        }
    VipsImage* im = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 3, VIPS_FORMAT_UCHAR);
    if (!im || vips_image_write_to_file(im, (path + "[Q=60]").c_str(), nullptr)) die("write");
    g_object_unref(im);
}

// The file decoded by libvips with the 601 luma of its RGB pixels, as the change score decoded JPEG files before.
std::vector<uint8_t> vips_gray(const std::string& path) {
    VipsImage* im = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    size_t size = 0;
    auto* mem = im ? static_cast<uint8_t*>(vips_image_write_to_memory(im, &size)) : nullptr;
    if (!mem) die("decode");
    std::vector<uint8_t> out(size / 3);
    for (size_t i = 0; i < out.size(); ++i) out[i] = luma_601(mem[3 * i], mem[3 * i + 1], mem[3 * i + 2]);
    g_free(mem);
    g_object_unref(im);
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

// The capture resampler (float, both axes in one pass over a ring of rows) on the same grey pixels.
std::vector<uint8_t> capture_resampler(const GrayImage& g) {
    Image in(g.width, g.height, 1);
    std::copy(g.pixels.begin(), g.pixels.end(), in.pixels.begin());
    return separable_filter(in, lanczos3_plan(in.width, DIFF_SIZE), lanczos3_plan(in.height, DIFF_SIZE), 1).pixels;
}

int max_deviation(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return -1;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

bool has_pillow(const std::string& python) {
    return std::system((python + " -c 'import PIL' >/dev/null 2>&1").c_str()) == 0;
}

// One tick of the Pillow helper: "kept" compares with the reduction it kept from the previous request, "files"
// reads both files.
Timing pillow_tick(PillowServer& pillow, const char* mode, const std::string& fresh, const std::string& previous,
                   double* score) {
    const std::string line = pillow.request(fmt::format("{} {} {}", mode, fresh, previous));
    if (score) *score = json_number(line, "score");
    return {json_number(line, "ms"), json_number(line, "cpu_ms")};
}

}  // namespace

int main() {
    if (VIPS_INIT("alert_bench")) die("init");
    vips_cache_set_max(0);  // every run must do the work
    const fs::path dir = fs::temp_directory_path() / fmt::format("nordvella-alert-bench-{}", ::getpid());
    fs::create_directories(dir);
    // The system Python carries Pillow (python3-pil); another python3 first on PATH may not.
    const std::string python = "/usr/bin/python3";
    const std::string script = std::string(NORDVELLA_BENCH_DIR) + "/alert_bench_pillow.py";
    std::unique_ptr<PillowServer> pillow;
    if (has_pillow(python)) pillow = std::make_unique<PillowServer>(python, script);
    if (pillow && !pillow->ready()) pillow.reset();

    std::printf("change score per tick: decode the new screenshot, 601 luma, Lanczos-3 to 64x64, mean |difference|\n");
    std::printf(
        "ours keeps the previous shot's 64x64 (ChangeScoreCache); %d ticks per size (median), alternating "
        "with Pillow\n",
        REPS);
    if (!pillow) std::printf("Pillow not found (%s -c 'import PIL' failed): no comparison\n", python.c_str());

    const std::vector<std::pair<int, int>> sizes{{1280, 720}, {1280, 1024}, {1080, 1920}};
    std::printf("\n%-10s %-30s %9s %9s %9s %9s %7s %7s\n", "shot", "per tick", "ours ms", "Pillow", "ours CPU",
                "Pillow", "wall x", "CPU x");
    double lowest = 1e9, lowest_files = 1e9, lowest_mixed = 1e9;
    bool identical = true;
    std::vector<std::string> steps;
    for (const auto& [w, h] : sizes) {
        std::vector<std::string> shots;
        for (int i = 0; i < SHOTS; ++i) {
            shots.push_back((dir / fmt::format("shot{}_{}x{}.jpg", i, w, h)).string());
            write_screenshot(shots.back(), w, h, i * 40);
        }
        ChangeScoreCache kept;
        std::vector<double> ours_ms, ours_cpu, files_ms, files_cpu, pil_ms, pil_cpu, pilf_ms, pilf_cpu;
        for (int t = 0; t <= REPS; ++t) {  // tick 0 warms up and fills both sides' kept reductions
            const std::string& fresh = shots[(t + 1) % SHOTS];
            const std::string& previous = shots[t % SHOTS];
            double ours = 0, theirs = 0;
            const Timing o = timed([&] { ours = kept.score(0, fresh, previous); });
            const Timing f = timed([&] { image_diff(fresh, previous); });
            Timing p, pf;
            if (pillow) {
                p = pillow_tick(*pillow, "kept", fresh, previous, &theirs);
                if (theirs != ours) identical = false;
                pf = pillow_tick(*pillow, "files", fresh, previous, &theirs);  // keeps `fresh` as well
                if (theirs != ours) identical = false;
            }
            if (t == 0) continue;
            ours_ms.push_back(o.ms);
            ours_cpu.push_back(o.cpu_ms);
            files_ms.push_back(f.ms);
            files_cpu.push_back(f.cpu_ms);
            pil_ms.push_back(p.ms);
            pil_cpu.push_back(p.cpu_ms);
            pilf_ms.push_back(pf.ms);
            pilf_cpu.push_back(pf.cpu_ms);
        }
        // Our cache must have been used: one file per tick after the first.
        if (kept.files_read() != REPS + 2) std::printf("(note: %lld files read)\n", (long long)kept.files_read());
        const std::string size = fmt::format("{}x{}", w, h);
        const auto row = [&](const char* what, const std::vector<double>& ms, const std::vector<double>& cpu,
                             const std::vector<double>& pms, const std::vector<double>& pcpu) {
            const double m = median(ms), c = median(cpu), pm = median(pms), pc = median(pcpu);
            if (pillow)
                std::printf("%-10s %-30s %9.2f %9.2f %9.2f %9.2f %6.2fx %6.2fx\n", size.c_str(), what, m, pm, c, pc,
                            pm / m, pc / c);
            else std::printf("%-10s %-30s %9.2f %9s %9.2f\n", size.c_str(), what, m, "-", c);
            return pm / m;
        };
        lowest = std::min(lowest, row("kept 64x64, one file read", ours_ms, ours_cpu, pil_ms, pil_cpu));
        lowest_files = std::min(lowest_files, row("both files read", files_ms, files_cpu, pilf_ms, pilf_cpu));
        lowest_mixed =
            std::min(lowest_mixed, row("ours kept, Pillow both files", ours_ms, ours_cpu, pilf_ms, pilf_cpu));

        // Where one score's time goes, and the 64 x 64 reduction by three kernels on the same grey pixels.
        const GrayImage grey = load_gray(shots[0]);
        const GrayImage own = lanczos_resize(grey, DIFF_SIZE, DIFF_SIZE);
        const GrayImage other = lanczos_resize(load_gray(shots[1]), DIFF_SIZE, DIFF_SIZE);
        steps.push_back(fmt::format("{:<10} {:<44} {}", size, "file to 64x64 (libjpeg rows, luma, reduce)",
                                    median_ms([&] { reduce_file(shots[0]); })));
        steps.push_back(fmt::format("{:<10} {:<44} {}", size, "decode + luma to a whole grey picture",
                                    median_ms([&] { load_gray(shots[0]); })));
        steps.push_back(fmt::format("{:<10} {:<44} {}", size, "decode + luma through libvips (earlier path)",
                                    median_ms([&] { vips_gray(shots[0]); })));
        steps.push_back(fmt::format("{:<10} {:<44} {}  exact (Pillow's integer passes)", size,
                                    "reduce 64x64: change-score kernel",
                                    median_ms([&] { lanczos_resize(grey, DIFF_SIZE, DIFF_SIZE); })));
        steps.push_back(fmt::format(
            "{:<10} {:<44} {}  max deviation {} levels", size, "reduce 64x64: capture resampler (float)",
            median_ms([&] { capture_resampler(grey); }), max_deviation(own.pixels, capture_resampler(grey))));
        steps.push_back(fmt::format("{:<10} {:<44} {}  max deviation {} levels", size, "reduce 64x64: libvips reduce",
                                    median_ms([&] { vips_reduce_only(grey); }),
                                    max_deviation(own.pixels, vips_reduce_only(grey))));
        steps.push_back(fmt::format("{:<10} {:<44} {}", size, "mean |difference| of two 64x64",
                                    median_ms([&] { mean_abs_diff(own, other); }, 3)));
    }
    std::printf("(ms: wall time per tick; CPU: CPU time of the whole process per tick; x: Pillow / ours)\n");
    if (pillow) std::printf("scores identical to Pillow's on every tick: %s\n", identical ? "yes" : "NO");

    std::printf("\n%-10s %-44s %9s %9s  %s\n", "shot", "step", "wall ms", "CPU ms", "note");
    for (const auto& s : steps) std::printf("%s\n", s.c_str());

    std::error_code ec;
    fs::remove_all(dir, ec);
    if (pillow) {
        std::printf(
            "\nlowest wall ratios: both keeping the previous 64x64 %.2fx; both reading two files %.2fx; "
            "ours kept against Pillow reading two files %.2fx\n",
            lowest, lowest_files, lowest_mixed);
        std::printf("target (per tick, ours against Pillow reading both files, every size) >= 2.5x: %s\n",
                    lowest_mixed >= 2.5 ? "met" : "NOT met");
    }
    std::printf("change score speedup vs Pillow: %.2f\n", pillow ? lowest_mixed : 0.0);
    return 0;
}
