#include "support/xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace nordvella::test {

namespace {

// Starts a program with its output thrown away; `keep_fd` stays open in the child.
int spawn_quiet(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int keep_fd = -1) {
    const PreparedExec command(argv, env);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();                          // its own group, so the test's terminal signals do not reach it
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // and it ends with the test even when the test crashes
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != keep_fd) close(fd);
        command.exec();
        _exit(127);
    }
    return pid;
}

// Windows come and go while the tests look at them; Xlib's default handler would end the test program.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// An Xlib connection for one helper call.
class Conn {
public:
    explicit Conn(const Xvfb& x) : Conn(x.display()) {}
    explicit Conn(const std::string& display) : d_((XSetErrorHandler(ignore_x_error), XOpenDisplay(display.c_str()))) {
        if (!d_) throw std::runtime_error("cannot open display " + display);
    }
    ~Conn() { XCloseDisplay(d_); }
    Display* get() const { return d_; }

private:
    Display* d_;
};

std::string window_name(Display* d, Window w) {
    const Atom net_wm_name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, net_wm_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
        if (!name.empty()) return name;
    }
    char* plain = nullptr;
    if (XFetchName(d, w, &plain) && plain) {
        name = plain;
        XFree(plain);
    }
    return name;
}

void collect(Display* d, Window w, std::vector<XWindow>& out) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, children[i], &a)) continue;
        int ax = 0, ay = 0;
        Window dummy = 0;
        XTranslateCoordinates(d, children[i], root, 0, 0, &ax, &ay, &dummy);
        out.push_back({children[i], window_name(d, children[i]), ax, ay, a.width, a.height, a.map_state == IsViewable});
        collect(d, children[i], out);
    }
    if (children) XFree(children);
}

}  // namespace

Xvfb::Xvfb(int width, int height, const std::vector<std::string>& extra_args) : width_(width), height_(height) {
    int fds[2];
    if (pipe(fds)) throw std::runtime_error("pipe failed");
    // Xvfb picks a free display number itself and writes it to the pipe.
    std::vector<std::string> argv{
        "Xvfb",      "-displayfd", std::to_string(fds[1]),
        "-screen",   "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp",        "-noreset"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    pid_ = spawn_quiet(argv, {}, fds[1]);
    close(fds[1]);
    const std::optional<std::string> display = read_display_fd(fds[0], 20);
    if (!display) {
        stop_child(pid_);
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = *display;
    ::chmod(runtime_dir_.path().c_str(), 0700);
}

Xvfb::~Xvfb() { stop_child(pid_); }

void Xvfb::paint(int x, int y, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (!dpy) throw std::runtime_error("cannot open " + display_);
    const int screen = DefaultScreen(dpy);
    XColor colour{};
    colour.red = static_cast<unsigned short>(r * 257);
    colour.green = static_cast<unsigned short>(g * 257);
    colour.blue = static_cast<unsigned short>(b * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    XAllocColor(dpy, DefaultColormap(dpy, screen), &colour);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = colour.pixel;
    const Window w =
        XCreateWindow(dpy, RootWindow(dpy, screen), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                      0, CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, w);
    XClearWindow(dpy, w);
    // The window outlives this connection; painted once the server has answered.
    XSetCloseDownMode(dpy, RetainPermanent);
    XSync(dpy, False);
    XCloseDisplay(dpy);
}

void Xvfb::split_into_monitors(int count) {
    const int w = width_ / count;
    for (int i = 0; i < count; ++i) {
        // The first monitor takes over the screen's one output; the others stand on their own.
        const std::string geometry = fmt::format("{}/{}x{}/{}+{}+0", w, w / 4, height_, height_ / 4, i * w);
        const auto r =
            run_program({"xrandr", "--setmonitor", fmt::format("M{}", i), geometry, i == 0 ? "screen" : "none"},
                        runtime_dir_.path(), "", env(), 30);
        if (r.exit_code != 0) throw std::runtime_error("xrandr --setmonitor failed: " + r.err);
    }
}

void Xvfb::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    stop_child(pid_);
}

std::map<std::string, std::string> Xvfb::env() const {
    return {{"DISPLAY", display_},
            {"QT_QPA_PLATFORM", "xcb"},
            {"XDG_RUNTIME_DIR", runtime_dir_.str()},
            // No desktop bus: the tray icon then uses the X11 system tray protocol of the host.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}};
}

TrayHost::TrayHost(const Xvfb& x) {
    // tint2 waits 15 seconds for a window manager that follows the desktop conventions; announce one.
    XSetErrorHandler(ignore_x_error);
    wm_ = XOpenDisplay(x.display().c_str());
    if (!wm_) throw std::runtime_error("cannot open display " + x.display());
    Display* d = static_cast<Display*>(wm_);
    const Window root = DefaultRootWindow(d);
    const Window check = XCreateSimpleWindow(d, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom supporting = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    for (Window w : {root, check})
        XChangeProperty(d, w, supporting, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&check), 1);
    const std::string wm_name = "test-wm";
    XChangeProperty(d, check, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(wm_name.data()),
                    static_cast<int>(wm_name.size()));
    const long one = 1, zero = 0;
    XChangeProperty(d, root, XInternAtom(d, "_NET_NUMBER_OF_DESKTOPS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&one), 1);
    XChangeProperty(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&zero), 1);
    XSync(d, False);
    const auto rc = dir_ / "tint2rc";
    write_text(rc,
               "panel_items = S\n"
               "panel_position = bottom center horizontal\n"
               "panel_size = 100% 40\n"
               "systray_padding = 4 4 4\n"
               "systray_icon_size = 32\n");
    auto env = x.env();
    env["HOME"] = dir_.str();
    pid_ = spawn_quiet({"tint2", "-c", rc.string()}, env);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!tray_host_running(x)) {
        if (std::chrono::steady_clock::now() > deadline) {
            stop_child(pid_);
            XCloseDisplay(static_cast<Display*>(wm_));
            throw std::runtime_error("tint2 did not take the system tray");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

TrayHost::~TrayHost() {
    stop_child(pid_);
    if (wm_) XCloseDisplay(static_cast<Display*>(wm_));
}

std::vector<XWindow> x_windows(const Xvfb& x) { return x_windows(x.display()); }

std::vector<XWindow> x_windows(const std::string& display) {
    Conn c(display);
    std::vector<XWindow> out;
    collect(c.get(), DefaultRootWindow(c.get()), out);
    return out;
}

std::optional<XWindow> wait_for_window(const Xvfb& x, const std::string& name, double timeout_sec, int min_height) {
    return wait_for_window(x.display(), name, timeout_sec, min_height);
}

std::optional<XWindow> wait_for_window(const std::string& display, const std::string& name, double timeout_sec,
                                       int min_height) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_sec);
    while (true) {
        for (const auto& w : x_windows(display))
            if (w.viewable && w.name == name && w.height >= min_height) return w;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

bool window_shown(const Xvfb& x, const std::string& name) {
    for (const auto& w : x_windows(x))
        if (w.viewable && w.name == name) return true;
    return false;
}

void close_window(const Xvfb& x, unsigned long id) {
    Conn c(x);
    Display* d = c.get();
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, id, False, NoEventMask, &e);
    XFlush(d);
}

bool tray_host_running(const Xvfb& x) {
    Conn c(x);
    const Atom sel = XInternAtom(c.get(), "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(c.get(), sel) != None;
}

QImage screenshot(const Xvfb& x, const std::string& save_as) {
    TempDir tmp;
    const std::string path = save_as.empty() ? (tmp / "screen.png").string() : save_as;
    const auto r = run_program({"import", "-window", "root", path}, tmp.path(), "", x.env(), 30);
    if (r.exit_code != 0) throw std::runtime_error("import failed: " + r.err);
    QImage img(QString::fromStdString(path));
    if (img.isNull()) throw std::runtime_error("cannot read " + path);
    return img.convertToFormat(QImage::Format_RGB32);
}

bool xdotool(const Xvfb& x, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    TempDir tmp;
    return run_program(argv, tmp.path(), "", x.env(), 30).exit_code == 0;
}

}  // namespace nordvella::test
