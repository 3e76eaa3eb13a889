// A private X display for tests that need real windows: Xvfb on a free display number, a tray host, and small
// helpers to find windows, take screenshots and drive the mouse and keyboard.
#pragma once

#include <QImage>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace nordvella::test {

// Xvfb with one screen of the given size (and these further server arguments); stopped by the destructor.
class Xvfb {
public:
    explicit Xvfb(int width = 1600, int height = 900, const std::vector<std::string>& extra_args = {});
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Divides the screen into `count` RandR monitors of equal width, side by side.
    void split_into_monitors(int count);
    // Covers a rectangle with a solid colour (an unmanaged window that stays until the server ends).
    void paint(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b);
    // Ends the server at once, as a crash would (SIGKILL); the destructor then has nothing left to do.
    void kill();
    // Environment for a program that should use this display (and its xcb platform, no desktop bus).
    std::map<std::string, std::string> env() const;

private:
    int pid_ = -1;
    std::string display_;
    int width_, height_;
    TempDir runtime_dir_;
};

// A tint2 panel at the bottom of the screen holding only a system tray; stopped by the destructor.
class TrayHost {
public:
    explicit TrayHost(const Xvfb& x);
    ~TrayHost();
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

private:
    int pid_ = -1;
    TempDir dir_;
    void* wm_ = nullptr;  // the connection that announces a window manager
};

// A window of the display with its position on the screen.
struct XWindow {
    unsigned long id = 0;
    std::string name;  // UTF-8 title (_NET_WM_NAME, else WM_NAME)
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

// Every window of the display, depth first from the root.
std::vector<XWindow> x_windows(const Xvfb& x);
// The same on any X display (":N"), e.g. Xorg with the dummy driver.
std::vector<XWindow> x_windows(const std::string& display);
// The first viewable window with exactly this name, waiting up to timeout_sec for it.
std::optional<XWindow> wait_for_window(const Xvfb& x, const std::string& name, double timeout_sec = 15,
                                       int min_height = 0);
std::optional<XWindow> wait_for_window(const std::string& display, const std::string& name, double timeout_sec = 15,
                                       int min_height = 0);
// Whether a viewable window of that name exists.
bool window_shown(const Xvfb& x, const std::string& name);
// Asks the window to close the way a window manager's close control does (WM_DELETE_WINDOW).
void close_window(const Xvfb& x, unsigned long id);
// Whether some client owns the system tray of screen 0.
bool tray_host_running(const Xvfb& x);

// The whole screen as a picture (imagemagick's import), also saved to `save_as` when given.
QImage screenshot(const Xvfb& x, const std::string& save_as = "");
// Runs xdotool with these arguments on the display; true when it succeeded.
bool xdotool(const Xvfb& x, const std::vector<std::string>& args);

}  // namespace nordvella::test
