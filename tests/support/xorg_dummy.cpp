#include "support/xorg_dummy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

// After GoogleTest, whose names the Xlib macros would otherwise replace.
#include <X11/Xlib.h>

namespace nordvella::test {

namespace {

std::string config_text(int w, int h) {
    return fmt::format(R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 256000
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual {} {}
    EndSubSection
EndSection
)",
                       w, h);
}

}  // namespace

XorgDummy::XorgDummy(int virtual_width, int virtual_height) {
    const fs::path conf = dir_ / "xorg.conf";
    write_text(conf, config_text(virtual_width, virtual_height));
    const std::string log = (dir_ / "Xorg.log").string();
    const std::string out = (dir_ / "Xorg.out").string();

    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    // -displayfd: the server picks a free display number and writes it once it accepts connections.
    const PreparedExec command({"Xorg", "-displayfd", std::to_string(fds[1]), "-config", conf.string(), "-noreset",
                                "-nolisten", "tcp", "-logfile", log});
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Own process group, so a terminal's signals to the tests do not reach the server first.
        setsid();
        const int devnull = open("/dev/null", O_RDONLY);
        const int outfd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (devnull >= 0) dup2(devnull, 0);
        if (outfd >= 0) {
            dup2(outfd, 1);
            dup2(outfd, 2);
        }
        command.exec();
        _exit(127);
    }
    close(fds[1]);
    const std::optional<std::string> display = read_display_fd(fds[0], 60);
    if (!display) {
        const std::string tail = log_tail();
        stop();
        throw std::runtime_error("Xorg with the dummy driver did not start:\n" + tail);
    }
    display_ = *display;
    dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) {
        stop();
        throw std::runtime_error("cannot connect to the test X server " + display_);
    }
}

XorgDummy::~XorgDummy() { stop(); }

std::string XorgDummy::xrandr(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xrandr"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_program(argv, dir_.path(), "", env(), 30);
    if (r.exit_code != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        throw std::runtime_error(fmt::format("{}failed ({}): {}", cmd, r.exit_code, r.err));
    }
    return r.out;
}

void XorgDummy::set_monitors(const std::vector<Monitor>& monitors) {
    std::vector<std::string> args;
    for (const Monitor& m : monitors) {
        // A mode of our own for every size: any output can then take any size.
        const std::string name = fmt::format("nv{}x{}", m.width, m.height);
        const double clock = (m.width + 160.0) * (m.height + 30.0) * 60.0 / 1e6;
        try {
            xrandr({"--newmode", name, fmt::format("{:.2f}", clock), std::to_string(m.width),
                    std::to_string(m.width + 48), std::to_string(m.width + 80), std::to_string(m.width + 160),
                    std::to_string(m.height), std::to_string(m.height + 3), std::to_string(m.height + 6),
                    std::to_string(m.height + 30), "+hsync", "+vsync"});
        } catch (const std::runtime_error&) {
            // Made by an earlier call on this server.
        }
        try {
            xrandr({"--addmode", m.output, name});
        } catch (const std::runtime_error&) {
            // Already added.
        }
        args.insert(args.end(), {"--output", m.output, "--mode", name, "--pos", fmt::format("{}x{}", m.x, m.y)});
    }
    // Every other connected or active output goes off.
    const std::string state = xrandr({});
    size_t pos = 0;
    while ((pos = state.find("\nDUMMY", pos)) != std::string::npos) {
        const size_t end = state.find(' ', pos + 1);
        const std::string output = state.substr(pos + 1, end - pos - 1);
        pos = end;
        bool wanted = false;
        for (const Monitor& m : monitors) wanted = wanted || m.output == output;
        if (!wanted) args.insert(args.end(), {"--output", output, "--off"});
    }
    xrandr(args);
}

void XorgDummy::set_up_two_monitors() { set_monitors({{"DUMMY0", 1920, 1200, 0, 0}, {"DUMMY1", 1280, 1024, 1920, 0}}); }

std::string XorgDummy::list_monitors() const { return xrandr({"--listmonitors"}); }

void XorgDummy::paint(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    const int screen = DefaultScreen(dpy_);
    XColor colour{};
    colour.red = static_cast<unsigned short>(r * 257);
    colour.green = static_cast<unsigned short>(g * 257);
    colour.blue = static_cast<unsigned short>(b * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(dpy_, DefaultColormap(dpy_, screen), &colour)) throw std::runtime_error("XAllocColor failed");
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = colour.pixel;
    const Window w =
        XCreateWindow(dpy_, RootWindow(dpy_, screen), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                      0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy_, w);
    XClearWindow(dpy_, w);
    // Processed, and so painted, once the server has answered.
    XSync(dpy_, False);
    windows_.push_back(w);
}

void XorgDummy::stop() {
    if (dpy_) {
        XCloseDisplay(dpy_);
        dpy_ = nullptr;
    }
    stop_child(pid_, 10);
}

std::string XorgDummy::log_tail() const {
    std::string text = read_text(dir_ / "Xorg.log") + read_text(dir_ / "Xorg.out");
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

}  // namespace nordvella::test
