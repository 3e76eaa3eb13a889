// Capture pipeline benchmark: blur (off / on) + resize + JPEG per monitor-sized frame, against Pillow doing
// the same steps on the same frames in the same run (wall time and CPU time of all threads), plus the peak
// memory of one 4K monitor.
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/capture/capture.hpp"
#include "core/capture/image.hpp"
#include "pillow_server.hpp"

using namespace nordvella;
using nordvella::bench::json_number;
using nordvella::bench::PillowServer;
namespace fs = std::filesystem;

namespace {

constexpr int BLUR_RADIUS = 8;

// A small deterministic generator, so every run (and Pillow) sees the same frame.
struct Lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint32_t>(hi - lo + 1)); }
};

void fill_rect(Image& img, int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    const int x1 = std::min(img.width, x0 + w), y1 = std::min(img.height, y0 + h);
    for (int y = std::max(0, y0); y < y1; ++y) {
        uint8_t* p = img.row(y);
        for (int x = std::max(0, x0); x < x1; ++x) p[3 * x] = r, p[3 * x + 1] = g, p[3 * x + 2] = b;
    }
}

// A desktop: gradient wallpaper, overlapping windows with title bars and lines of glyph-like text, a photo-like
// area, a task bar with icons.
Image make_desktop(int w, int h, uint32_t seed) {
    Image img(w, h, 3);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = img.row(y);
        for (int x = 0; x < w; ++x) {
            p[3 * x] = static_cast<uint8_t>(20 + 70 * x / w);
            p[3 * x + 1] = static_cast<uint8_t>(50 + 90 * y / h);
            p[3 * x + 2] = static_cast<uint8_t>(110 + 80 * (x + y) / (w + h));
        }
    }
    Lcg rng{seed};
    const int windows = 7;
    for (int i = 0; i < windows; ++i) {
        const int ww = w * rng.range(28, 55) / 100, wh = h * rng.range(30, 60) / 100;
        const int x0 = rng.range(0, w - ww), y0 = rng.range(0, h - wh - 48);
        fill_rect(img, x0 - 1, y0 - 1, ww + 2, wh + 2, 90, 90, 95);
        fill_rect(img, x0, y0, ww, wh, 248, 248, 246);
        fill_rect(img, x0, y0, ww, 30, static_cast<uint8_t>(rng.range(40, 90)),
                  static_cast<uint8_t>(rng.range(60, 120)), static_cast<uint8_t>(rng.range(120, 200)));
        if (i == 2) {
            // A photo: smooth colours with fine grain.
            for (int y = y0 + 40; y < y0 + wh - 10; ++y) {
                uint8_t* p = img.row(y);
                for (int x = x0 + 10; x < x0 + ww - 10; ++x) {
                    const int n = static_cast<int>(rng.next() >> 28);
                    p[3 * x] = static_cast<uint8_t>(std::clamp(128 + (x * 7 + y * 3) % 97 + n, 0, 255));
                    p[3 * x + 1] = static_cast<uint8_t>(std::clamp(90 + (x * 3 + y * 5) % 113 + n, 0, 255));
                    p[3 * x + 2] = static_cast<uint8_t>(std::clamp(60 + (x + y * 2) % 71 + n, 0, 255));
                }
            }
            continue;
        }
        // Text: rows of words made of 7x11 glyph cells with a random stroke pattern.
        for (int ty = y0 + 44; ty + 14 < y0 + wh; ty += 18) {
            int tx = x0 + 12;
            const int line_end = x0 + ww - 12 - rng.range(0, ww / 3);
            while (tx + 8 < line_end) {
                const int letters = rng.range(2, 9);
                for (int l = 0; l < letters && tx + 8 < line_end; ++l, tx += 8) {
                    const uint32_t pattern = rng.next();
                    for (int gy = 0; gy < 11; ++gy) {
                        uint8_t* p = img.row(ty + gy);
                        for (int gx = 0; gx < 6; ++gx)
                            if ((pattern >> ((gy * 3 + gx) % 32)) & 1)
                                p[3 * (tx + gx)] = 30, p[3 * (tx + gx) + 1] = 30, p[3 * (tx + gx) + 2] = 35;
                    }
                }
                tx += 8;
            }
        }
    }
    fill_rect(img, 0, h - 48, w, 48, 32, 34, 40);
    for (int x = 12; x + 32 < w / 2; x += 48)
        fill_rect(img, x, h - 40, 32, 32, static_cast<uint8_t>(rng.range(60, 250)),
                  static_cast<uint8_t>(rng.range(60, 250)), static_cast<uint8_t>(rng.range(60, 250)));
    return img;
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of every thread of this process (the pixel workers included), in milliseconds.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    return 0;
}

// Runs `cmd` and returns its standard output.
std::string capture_output(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status) *status = st;
    return out;
}

std::string find_python_with_pillow() {
    for (const char* py : {"python3", "/usr/bin/python3"}) {
        int st = 0;
        capture_output(fmt::format("{} -c 'import PIL' >/dev/null 2>&1", py), &st);
        if (st == 0) return py;
    }
    return "";
}

// Wall milliseconds of one Pillow run of case `index`; its CPU milliseconds go to `cpu`, the JPEG size to `bytes`.
double pillow_run(PillowServer& pillow, int index, int blur, double* cpu, long* bytes) {
    const std::string line = pillow.request(fmt::format("{} {}", index, blur));
    if (cpu) *cpu = json_number(line, "cpu_ms");
    if (bytes) *bytes = static_cast<long>(json_number(line, "bytes"));
    return json_number(line, "ms");
}

// One run of the pipeline on a fresh frame in this (fresh) process; prints the bytes beyond the frame at peak.
int peak_mode(int w, int h, int blur) {
    // Libraries and thread pools start once per process, not per monitor: start them before measuring.
    compress_jpeg(*maybe_blur(std::make_shared<const Image>(make_desktop(64, 48, 1)), true, 2), 32);
    Image frame = make_desktop(w, h, 7);
    malloc_trim(0);
    const long base_kb = status_kb("VmRSS");
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);  // restart the high-water mark from here
        std::fclose(f);
    }
    auto img = std::make_shared<const Image>(std::move(frame));
    const std::string jpeg = compress_jpeg(*maybe_blur(img, blur > 0, blur));
    const long peak_kb = status_kb("VmHWM");
    std::printf("{\"extra_bytes\": %ld, \"jpeg\": %zu}\n", std::max(0L, peak_kb - base_kb) * 1024, jpeg.size());
    return 0;
}

struct Row {
    int w, h, blur;
    double ours_ms = 0, pillow_ms = -1;
    double ours_cpu = 0, pillow_cpu = -1;
    size_t ours_bytes = 0;
    long pillow_bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--peak")
        return peak_mode(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    int reps = 9;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--reps") reps = std::max(1, std::atoi(argv[i + 1]));

    const int sizes[][2] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};
    const fs::path tmp = fs::temp_directory_path() / fmt::format("nordvella-capture-bench-{}", getpid());
    fs::create_directories(tmp);
    std::vector<Row> rows;
    std::vector<std::shared_ptr<const Image>> frames;
    std::vector<std::string> frame_args;

    std::printf("capture pipeline: blur (radius %d when on) + Lanczos-3 to 1280 wide + JPEG q60 optimised\n",
                BLUR_RADIUS);
    std::printf("threads: %d, repetitions: %d (median), our runs alternating with Pillow's\n\n", pixel_threads(), reps);
    for (const auto& s : sizes) {
        const int w = s[0], h = s[1];
        frames.push_back(std::make_shared<const Image>(make_desktop(w, h, 7)));
        const fs::path file = tmp / fmt::format("frame_{}x{}.rgb", w, h);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(frames.back()->pixels.data()),
                   static_cast<std::streamsize>(frames.back()->pixels.size()));
        frame_args.insert(frame_args.end(), {std::to_string(w), std::to_string(h), file.string()});
        for (int blur : {0, BLUR_RADIUS}) rows.push_back(Row{w, h, blur});
    }

    const std::string python = find_python_with_pillow();
    const std::string script = std::string(NORDVELLA_BENCH_DIR) + "/capture_bench_pillow.py";
    std::unique_ptr<PillowServer> pillow;
    if (!python.empty()) pillow = std::make_unique<PillowServer>(python, script, frame_args);
    if (pillow && !pillow->ready()) pillow.reset();
    if (!pillow) std::printf("Pillow not found (python3 -c 'import PIL' failed): no comparison\n");

    auto ours_once = [&](size_t i, Row& r, double* cpu) {
        const auto& frame = frames[i / 2];
        const double c0 = cpu_ms(), t0 = now_ms();
        const std::string jpeg = compress_jpeg(*maybe_blur(frame, r.blur > 0, r.blur));
        const double t = now_ms() - t0;
        *cpu = cpu_ms() - c0;
        r.ours_bytes = jpeg.size();
        return t;
    };
    std::vector<std::vector<double>> ours_t(rows.size()), pillow_t(rows.size());
    std::vector<std::vector<double>> ours_c(rows.size()), pillow_c(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {  // warm-up
        double c;
        ours_once(i, rows[i], &c);
        if (pillow) pillow_run(*pillow, static_cast<int>(i / 2), rows[i].blur, nullptr, nullptr);
    }
    for (int rep = 0; rep < reps; ++rep)
        for (size_t i = 0; i < rows.size(); ++i) {
            double c = 0;
            ours_t[i].push_back(ours_once(i, rows[i], &c));
            ours_c[i].push_back(c);
            if (pillow) {
                pillow_t[i].push_back(
                    pillow_run(*pillow, static_cast<int>(i / 2), rows[i].blur, &c, &rows[i].pillow_bytes));
                pillow_c[i].push_back(c);
            }
        }
    for (size_t i = 0; i < rows.size(); ++i) {
        rows[i].ours_ms = median(ours_t[i]);
        rows[i].ours_cpu = median(ours_c[i]);
        if (pillow) rows[i].pillow_ms = median(pillow_t[i]), rows[i].pillow_cpu = median(pillow_c[i]);
    }
    pillow.reset();

    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) > 0 && load[0] > 1.0)
        std::printf("(note: load average %.2f from other processes; the ratios assume %d free cores)\n", load[0],
                    pixel_threads());
    std::printf("%-11s %-5s %9s %9s %7s %9s %9s %7s %11s %11s\n", "frame", "blur", "ours ms", "Pillow", "ratio",
                "ours CPU", "Pillow", "ratio", "ours bytes", "Pillow bytes");
    double lowest = 1e9;
    bool targets_met = !python.empty();
    for (const auto& r : rows) {
        const double ratio = r.pillow_ms > 0 ? r.pillow_ms / r.ours_ms : 0.0;
        const double cpu_ratio = r.pillow_cpu > 0 && r.ours_cpu > 0 ? r.pillow_cpu / r.ours_cpu : 0.0;
        std::printf("%-11s %-5s %9.1f %9.1f %6.2fx %9.1f %9.1f %6.2fx %11zu %11ld\n",
                    fmt::format("{}x{}", r.w, r.h).c_str(), r.blur ? "on" : "off", r.ours_ms, r.pillow_ms, ratio,
                    r.ours_cpu, r.pillow_cpu, cpu_ratio, r.ours_bytes, r.pillow_bytes);
        lowest = std::min(lowest, ratio);
        if (r.blur ? (ratio < 4.0 || cpu_ratio < 2.5) : ratio < 2.0) targets_met = false;
    }
    std::printf("(ms: wall time per frame; CPU: CPU time per frame, all threads of the process summed)\n");

    // Peak memory of one 4K monitor, each in a fresh process.
    std::printf("\npeak memory of one 3840x2160 monitor (frame + working memory, fresh process each)\n");
    const double raw = 3840.0 * 2160 * 3;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path file4k = tmp / "frame_3840x2160.rgb";
    for (int blur : {0, BLUR_RADIUS}) {
        const std::string ours = capture_output(fmt::format("'{}' --peak 3840 2160 {}", self.string(), blur));
        const double ours_peak = raw + json_number(ours, "extra_bytes");
        std::string pillow_text = "n/a";
        if (!python.empty()) {
            const std::string py =
                capture_output(fmt::format("{} '{}' peak 3840 2160 {} '{}'", python, script, blur, file4k.string()));
            const double pillow_peak = raw + json_number(py, "extra_bytes");
            pillow_text = fmt::format("{:.1f} MB ({:.2f}x raw)", pillow_peak / 1e6, pillow_peak / raw);
        }
        std::printf("  blur %-3s ours %.1f MB (%.2fx raw)   Pillow %s\n", blur ? "on" : "off", ours_peak / 1e6,
                    ours_peak / raw, pillow_text.c_str());
        if (ours_peak >= 3.0 * raw) targets_met = false;
    }

    std::error_code ec;
    fs::remove_all(tmp, ec);
    std::printf(
        "\ntargets (with blur wall >= 4x and CPU >= 2.5x Pillow, without blur wall >= 2x, 4K peak < 3x raw "
        "frame): %s\n",
        targets_met ? "met" : "NOT met");
    std::printf("capture speedup vs Pillow (lowest row): %.2f\n", python.empty() ? 0.0 : lowest);
    return 0;
}
