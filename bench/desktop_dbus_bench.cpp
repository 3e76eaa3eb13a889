// What one monitor's screenshot costs through the desktop's D-Bus services: KWin's ScreenShot2 (one call per output)
// and the screenshot portal (one image of the desktop, cut per monitor), on headless desktops with two monitors of
// 1280x720 and of 1920x1080. A desktop this machine lacks is skipped with the reason.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/desktop_dbus.hpp"
#include "support/fixtures.hpp"
#include "support/gnome_session.hpp"
#include "support/kwin_session.hpp"

using namespace nordvella;

namespace {

constexpr int REPS = 7;
constexpr int MONITORS = 2;

struct Size {
    int width, height;
};
constexpr Size SIZES[] = {{1280, 720}, {1920, 1080}};

// Median milliseconds per monitor of `grab` over REPS runs after one warm-up run.
double ms_per_monitor(const std::function<std::vector<MonitorGrab>()>& grab) {
    if (grab().size() != MONITORS) throw std::runtime_error("the desktop did not give one grab per monitor");
    std::vector<double> ms;
    for (int i = 0; i < REPS; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const size_t n = grab().size();
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / static_cast<double>(n));
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

void row(const char* backend, Size s, const std::function<double()>& measure) {
    try {
        std::printf("%-22s %5dx%-5d %10.1f\n", backend, s.width, s.height, measure());
    } catch (const std::exception& e) {
        std::printf("%-22s %5dx%-5d    skipped: %s\n", backend, s.width, s.height, e.what());
    }
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::printf("desktop D-Bus capture: %d monitors per desktop, median of %d runs, ms per monitor\n\n", MONITORS,
                REPS);
    std::printf("%-22s %11s %10s\n", "backend", "monitor", "ms/output");
    for (const Size s : SIZES) {
        row("KWin ScreenShot2", s, [&] {
            test::KwinSession kwin(true, MONITORS, s.width, s.height);
            test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", kwin.bus_address());
            return ms_per_monitor(desktop_dbus::kwin_grab_monitors);
        });
    }
    for (const Size s : SIZES) {
        row("Screenshot portal", s, [&] {
            test::GnomeSession gnome({{s.width, s.height}, {s.width, s.height}});
            gnome.set_screenshot_permission(true);
            test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", gnome.bus_address());
            return ms_per_monitor(desktop_dbus::portal_grab_monitors);
        });
    }
    return 0;
}
