// The cost of grabbing one monitor, per mechanism, with the grabber kept between grabs as the capture ticks keep it:
// Xlib on an X server (Xvfb, with and without MIT-SHM) beside wlroots screencopy on a headless sway, each with two
// monitors of 1280x720 and of 1920x1080. Reported as milliseconds per output (median of the runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <filesystem>

#include <QApplication>
#include <QPointer>

#include "core/alerts/change_score.hpp"
#include "core/capture/capture.hpp"
#include "core/records/storage.hpp"
#include "pillow_server.hpp"
#include "platform/linux/backends.hpp"
#include "support/fixtures.hpp"
#include "support/sway_session.hpp"
#include "support/xvfb.hpp"
#include "ui/bar.hpp"
#include "ui/proof_preview.hpp"
#include "ui/qt_app.hpp"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

using namespace nordvella;
namespace fs = std::filesystem;

namespace {

constexpr int RUNS = 15;

struct Size {
    int w, h;
};

// Median milliseconds per output of `grab` (which returns how many outputs it grabbed).
double ms_per_output(const std::function<size_t()>& grab) {
    grab();  // warm-up: shared memory set-up
    std::vector<double> per_output;
    for (int i = 0; i < RUNS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const size_t n = grab();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        per_output.push_back(ms / static_cast<double>(std::max<size_t>(n, 1)));
    }
    std::sort(per_output.begin(), per_output.end());
    return per_output[per_output.size() / 2];
}

// Sets these variables (unset when empty) while it lives.
struct Env {
    std::vector<std::unique_ptr<test::ScopedEnv>> vars;
    explicit Env(const std::map<std::string, std::string>& env) {
        for (const auto& [k, v] : env)
            vars.push_back(std::make_unique<test::ScopedEnv>(k, v.empty() ? std::nullopt : std::optional(v)));
    }
};

// Two monitors of this size side by side on one Xvfb screen.
std::unique_ptr<test::Xvfb> two_monitor_xvfb(int w, int h, const std::vector<std::string>& args) {
    auto x = std::make_unique<test::Xvfb>(2 * w, h, args);
    x->split_into_monitors(2);
    return x;
}

// A desktop-like picture on the root window of `display` (kept after this connection ends): a gradient wallpaper,
// windows with title bars and glyph-like text, a grainy photo, so that blur, scale and JPEG have real work.
void paint_desktop(const std::string& display, int w, int h) {
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            px[static_cast<size_t>(y) * w + x] = (static_cast<uint32_t>(20 + 70 * x / w) << 16) |
                                                 (static_cast<uint32_t>(50 + 90 * y / h) << 8) |
                                                 static_cast<uint32_t>(110 + 80 * (x + y) / (w + h));
    for (int i = 0; i < 14; ++i) {
        const int ww = w / 2 * static_cast<int>(28 + next() % 28) / 100,
                  wh = h * static_cast<int>(30 + next() % 30) / 100;
        const int x0 = static_cast<int>(next() % static_cast<uint32_t>(w - ww));
        const int y0 = static_cast<int>(next() % static_cast<uint32_t>(h - wh));
        const uint32_t title = 0x204080 + (next() & 0x3f3f3f);
        for (int y = y0; y < y0 + wh; ++y) {
            for (int x = x0; x < x0 + ww; ++x) {
                uint32_t& p = px[static_cast<size_t>(y) * w + x];
                if (y < y0 + 30) p = title;
                else if (i % 5 == 2) p = ((x * 7 + y * 3) % 97 + 100 + (next() >> 28)) * 0x010101u;
                else p = ((y - y0) % 18 < 11 && ((next() >> 13) & 3) == 0) ? 0x1e1e23 : 0xf8f8f6;
            }
        }
    }
    Display* d = XOpenDisplay(display.c_str());
    if (!d) throw std::runtime_error("cannot open " + display);
    const int s = DefaultScreen(d);
    const Window root = RootWindow(d, s);
    const Pixmap pm = XCreatePixmap(d, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                    static_cast<unsigned>(DefaultDepth(d, s)));
    XImage* xi =
        XCreateImage(d, DefaultVisual(d, s), static_cast<unsigned>(DefaultDepth(d, s)), ZPixmap, 0,
                     reinterpret_cast<char*>(px.data()), static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
    GC gc = XCreateGC(d, pm, 0, nullptr);
    XPutImage(d, pm, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetWindowBackgroundPixmap(d, root, pm);
    XClearWindow(d, root);
    XSetCloseDownMode(d, RetainPermanent);
    XSync(d, False);
    xi->data = nullptr;  // ours
    XDestroyImage(xi);
    XFreeGC(d, gc);
    XCloseDisplay(d);
}

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A whole capture tick of two 1920x1080 monitors, ours against Pillow's on the same X server, runs alternating.
void tick_vs_pillow() {
    constexpr int TICKS = 9;
    const auto x = two_monitor_xvfb(1920, 1080, {});
    paint_desktop(x->display(), 3840, 1080);
    Env env(std::map<std::string, std::string>{
        {"DISPLAY", x->display()}, {"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}});
    test::TempDir dir;
    fs::create_directories(dir / "ours");
    fs::create_directories(dir / "pillow");
    bench::PillowServer pillow("/usr/bin/python3", std::string(NORDVELLA_BENCH_DIR) + "/tick_bench_pillow.py",
                               {x->display(), (dir / "pillow").string(), "0,0,1920,1080", "1920,0,1920,1080"});
    if (!pillow.ready()) throw std::runtime_error("the Pillow helper did not start (python3-pil with XCB)");
    Storage storage((dir / "ours.db").string());
    ChangeScoreCache kept;
    std::vector<std::string> previous(2);
    int n = 0;
    auto ours = [&] {
        ++n;
        DateTime ts;
        ts.year = 2024, ts.month = 5, ts.day = 1, ts.hour = 9, ts.minute = n / 60, ts.second = n % 60;
        const auto images = capture_screens();
        for (size_t i = 0; i < images.size(); ++i) {
            const int monitor = static_cast<int>(i);
            const std::string path =
                save_capture(encode_shot(images[i], true, 8), (dir / "ours").string(), "bench", ts, monitor);
            const double score = previous[i].empty() ? 0.0 : kept.score(monitor, path, previous[i]);
            storage.add_screenshot(std::nullopt, ts, path, "cloud", monitor, score);
            previous[i] = path;
        }
    };
    ours();  // warm-up: the grabber, the pixel workers
    std::vector<double> our_ms, our_cpu, py_ms, py_cpu;
    for (int i = 0; i < TICKS; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = cpu_ms();
        ours();
        our_cpu.push_back(cpu_ms() - c0);
        our_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        const std::string line = pillow.request("tick");
        py_ms.push_back(bench::json_number(line, "ms"));
        py_cpu.push_back(bench::json_number(line, "cpu_ms"));
    }
    std::printf("capture tick vs Pillow: %.2f (CPU %.2f; ours %.0f ms, %.0f ms CPU; Pillow %.0f ms, %.0f ms CPU)\n",
                median(py_ms) / median(our_ms), median(py_cpu) / median(our_cpu), median(our_ms), median(our_cpu),
                median(py_ms), median(py_cpu));
}

// Notes the moment a proof preview (or a widget inside it) is first painted.
class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !painted) {
            for (QObject* o = watched; o; o = o->parent())
                if (qobject_cast<ProofPreview*>(o)) painted = true;
        }
        return false;
    }
    bool painted = false;
};

// From the proof button's click to the preview painted on the screen, on Xvfb with two 1920x1080 monitors (the
// bar on the xcb platform, the real grab, blur off as set up by default).
void proof_preview_after_click() {
    constexpr int PRESSES = 7;
    const auto x = two_monitor_xvfb(1920, 1080, {});
    paint_desktop(x->display(), 3840, 1080);
    Env env(std::map<std::string, std::string>{
        {"DISPLAY", x->display()}, {"QT_QPA_PLATFORM", "xcb"}, {"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}});
    test::TempDir dir;
    auto app = std::make_shared<Application>();
    app->cfg.screenshot_dir = (dir / "shots").string();
    app->cfg.user_id = "bench";
    app->storage = std::make_unique<Storage>((dir / "bench.db").string());
    ensure_qt_application();
    QPointer<FloatingBar> bar = new FloatingBar(app);
    bar->start();
    bar->show();
    FirstPaint paint;
    qApp->installEventFilter(&paint);
    std::vector<double> ms;
    for (int i = 0; i <= PRESSES; ++i) {  // the first press warms up
        paint.painted = false;
        const auto t0 = std::chrono::steady_clock::now();
        bar->on_proof();
        const auto limit = t0 + std::chrono::seconds(30);
        while (!paint.painted && std::chrono::steady_clock::now() < limit)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!paint.painted) throw std::runtime_error("the preview did not appear");
        if (i > 0)
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        for (ProofPreview* p : bar->findChildren<ProofPreview*>()) p->decide(false);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    qApp->removeEventFilter(&paint);
    delete bar.data();
    // The interface's connection ends before its X server does.
    delete qApp;
    std::printf("proof preview after click: %.0f ms\n", median(ms));
}

}  // namespace

int main() {
    // What a tick pays: the grabber is kept between grabs, as the chooser keeps it.
    struct Case {
        const char* backend;
        std::function<double(int, int)> measure;
    };
    const std::vector<Case> cases = {
        {"X11",
         [](int w, int h) {
             const auto x = two_monitor_xvfb(w, h, {});
             Env env(std::map<std::string, std::string>{
                 {"DISPLAY", x->display()}, {"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}});
             x11::X11Grabber grabber;
             const double ms = ms_per_output([&] { return grabber.grab().size(); });
             if (!grabber.uses_shm()) std::fprintf(stderr, "X11: MIT-SHM could not be used\n");
             return ms;
         }},
        {"X11-no-MIT-SHM",
         [](int w, int h) {
             const auto x = two_monitor_xvfb(w, h, {"-extension", "MIT-SHM"});
             Env env(std::map<std::string, std::string>{
                 {"DISPLAY", x->display()}, {"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}});
             x11::X11Grabber grabber;
             return ms_per_output([&] { return grabber.grab().size(); });
         }},
        {"wlroots",
         [](int w, int h) {
             test::SwaySession sway({{w, h}, {w, h}});
             Env env(sway.env());
             Env no_x(std::map<std::string, std::string>{{"DISPLAY", ""}});
             wlr::WlrGrabber grabber;
             return ms_per_output([&] { return grabber.grab().size(); });
         }},
    };
    for (const auto& c : cases) {
        for (const Size s : {Size{1280, 720}, Size{1920, 1080}}) {
            try {
                std::printf("screen grab %s %dx%d: %.1f ms per output\n", c.backend, s.w, s.h, c.measure(s.w, s.h));
            } catch (const std::exception& e) {
                std::printf("screen grab %s %dx%d: skipped (%s)\n", c.backend, s.w, s.h, e.what());
            }
            std::fflush(stdout);
        }
    }
    try {
        tick_vs_pillow();
    } catch (const std::exception& e) {
        std::printf("capture tick vs Pillow: skipped (%s)\n", e.what());
    }
    try {
        proof_preview_after_click();
    } catch (const std::exception& e) {
        std::printf("proof preview after click: skipped (%s)\n", e.what());
    }
    return 0;
}
