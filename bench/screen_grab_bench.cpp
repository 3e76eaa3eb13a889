// The cost of grabbing one monitor, per mechanism: Xlib on an X server (Xvfb) beside wlroots screencopy on a
// headless sway, each at 1280x720 and 1920x1080. Reported as milliseconds per output (median of the runs).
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

// Median milliseconds per output of `grab` (which returns how many outputs it grabbed).
double ms_per_output(const std::function<size_t()>& grab) {
    grab();  // warm-up: first connection, shared memory set-up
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

}  // namespace

int main() {
    struct Size {
        int w, h;
    };
    std::printf("%-22s %12s %12s\n", "ms per output", "1280x720", "1920x1080");
    std::vector<std::string> x11_row, wlr_row;
    for (const Size s : {Size{1280, 720}, Size{1920, 1080}}) {
        try {
            test::Xvfb x(s.w, s.h);
            Env env(std::map<std::string, std::string>{
                {"DISPLAY", x.display()}, {"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", ""}});
            x11_row.push_back(fmt::format("{:.1f}", ms_per_output([] { return x11::grab_monitors().size(); })));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "X11 %dx%d: %s\n", s.w, s.h, e.what());
            x11_row.push_back("-");
        }
        try {
            test::SwaySession sway({{s.w, s.h}, {s.w, s.h}});
            Env env(sway.env());
            Env no_x(std::map<std::string, std::string>{{"DISPLAY", ""}});
            wlr_row.push_back(fmt::format("{:.1f}", ms_per_output([] { return wlr::grab_monitors().size(); })));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wlroots %dx%d: %s\n", s.w, s.h, e.what());
            wlr_row.push_back("-");
        }
    }
    std::printf("%-22s %12s %12s\n", "X11 (Xlib, Xvfb)", x11_row[0].c_str(), x11_row[1].c_str());
    std::printf("%-22s %12s %12s\n", "wlroots screencopy", wlr_row[0].c_str(), wlr_row[1].c_str());
    return 0;
}
