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

#include "platform/linux/backends.hpp"
#include "support/fixtures.hpp"
#include "support/sway_session.hpp"
#include "support/xvfb.hpp"

using namespace nordvella;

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
    return 0;
}
