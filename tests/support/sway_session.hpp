// A headless sway (wlroots) compositor for tests: its own mount and pid namespace, so nothing it starts outlives
// it; run as nobody (sway refuses root); outputs of chosen sizes side by side, each painted one known colour.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace nordvella::test {

class SwaySession {
public:
    struct OutputSize {
        int width;
        int height;
    };
    // The background colour of every output (the swaybg client paints it).
    static constexpr uint8_t BG_R = 0x33, BG_G = 0x66, BG_B = 0xcc;

    // Starts sway with these outputs, left to right in this order (HEADLESS-1, HEADLESS-2, ...), and waits until
    // they all have their size. Throws with the package to install when sway or swaybg is missing.
    explicit SwaySession(std::vector<OutputSize> outputs = {{1280, 720}, {1024, 768}});
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    // Kills sway and everything it started at once, as a crash would (nothing is closed in order); safe to repeat.
    void stop();
    // Starts sway again after stop(), in the same runtime folder: its clients find it under the same socket name.
    void start();

    // Environment of a Wayland session on this compositor (XDG_RUNTIME_DIR, WAYLAND_DISPLAY, XDG_SESSION_TYPE).
    std::map<std::string, std::string> env() const;
    // Runs swaymsg with these arguments; its standard output. Throws when it fails.
    std::string swaymsg(const std::vector<std::string>& args) const;
    // sway's own log so far, for failure messages.
    std::string log() const;

private:
    TempDir dir_;
    std::string runtime_dir_;
    std::string wayland_display_;
    std::string ipc_socket_;
    std::vector<OutputSize> outputs_;
    int pid_ = -1;
};

}  // namespace nordvella::test
