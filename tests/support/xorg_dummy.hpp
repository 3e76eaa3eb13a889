// A real X server for tests: Xorg with the dummy video driver, which (unlike Xvfb) has RandR outputs and so
// real monitors. Needs root, like Xorg itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

struct _XDisplay;  // Xlib's Display; its header's macros clash with GoogleTest's names

namespace nordvella::test {

class XorgDummy {
public:
    // One monitor as xrandr sets it: output name, mode size and position on the desktop.
    struct Monitor {
        std::string output;
        int width, height, x, y;
    };

    // Starts the server on a display number it picks itself and waits until it accepts connections (the
    // virtual screen is the largest desktop the monitors may span). Throws std::runtime_error with the end of
    // the server log when it cannot start.
    explicit XorgDummy(int virtual_width = 3200, int virtual_height = 1200);
    ~XorgDummy();
    XorgDummy(const XorgDummy&) = delete;
    XorgDummy& operator=(const XorgDummy&) = delete;

    // ":N"
    const std::string& display() const { return display_; }
    // {"DISPLAY": ":N"} for run_program.
    std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }

    // Turns on exactly these outputs with these modes and positions (others off). Throws on failure.
    void set_monitors(const std::vector<Monitor>& monitors);
    // DUMMY0 1920x1200 at 0,0 and DUMMY1 1280x1024 at 1920,0.
    void set_up_two_monitors();
    // `xrandr --listmonitors` as printed.
    std::string list_monitors() const;
    // Runs xrandr with these arguments against this server; throws when it fails.
    std::string xrandr(const std::vector<std::string>& args) const;

    // Covers a rectangle of the desktop with a solid colour (an unmanaged window on top), painted when this
    // returns.
    void paint(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b);

    // Stops the server (also done by the destructor); safe to repeat.
    void stop();

private:
    std::string log_tail() const;

    TempDir dir_;
    pid_t pid_ = -1;
    std::string display_;
    _XDisplay* dpy_ = nullptr;
    std::vector<unsigned long> windows_;
};

}  // namespace nordvella::test
