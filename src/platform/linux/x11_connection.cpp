#include "platform/linux/x11_connection.hpp"

#include <unistd.h>

#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace nordvella::x11 {

namespace {

// Xlib's error handler is process-wide. Ours records errors of our own connections for the thread that made
// the request (Xlib calls it synchronously there) and hands every other connection's errors on unchanged.
std::mutex g_mu;
std::set<Display*> g_ours;
// Displays whose server went away. Xlib cannot free one without talking to its server again, so each is kept here:
// a few hundred bytes per lost server, still reachable (a leak checker sees them accounted for), never touched again.
// The list itself is never destroyed, so it outlives every static destructor.
std::vector<Display*>& g_abandoned = *new std::vector<Display*>;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
thread_local std::string t_error;

int on_x_error(Display* dpy, XErrorEvent* ev) {
    bool ours = false;
    {
        std::lock_guard lock(g_mu);
        ours = g_ours.count(dpy) != 0;
    }
    if (!ours) return g_previous ? g_previous(dpy, ev) : 0;
    char text[256] = {};
    XGetErrorText(dpy, ev->error_code, text, sizeof text);
    t_error = fmt::format("X error {} ({}), request {}.{}", static_cast<int>(ev->error_code), text,
                          static_cast<int>(ev->request_code), static_cast<int>(ev->minor_code));
    return 0;
}

// A lost connection would otherwise end the process (Xlib's default handler exits): note it for our connections
// and let the failing call return; the connection stays unusable, and its owner opens a new one.
void on_io_exit(Display*, void*) { t_error = "connection to the X server lost"; }

int on_io_error(Display* dpy) {
    bool ours = false;
    {
        std::lock_guard lock(g_mu);
        ours = g_ours.count(dpy) != 0;
    }
    if (!ours) return g_previous_io ? g_previous_io(dpy) : 0;
    t_error = "connection to the X server lost";
    return 0;
}

void init_xlib() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        g_previous = XSetErrorHandler(on_x_error);
        g_previous_io = XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

Connection::Connection() {
    init_xlib();
    const char* name = XDisplayName(nullptr);
    name_ = name ? name : "";
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    std::lock_guard lock(g_mu);
    g_ours.insert(dpy_);
    XSetIOErrorExitHandler(dpy_, on_io_exit, nullptr);
}

Connection::~Connection() {
    if (!dpy_) return;
    XCloseDisplay(dpy_);
    std::lock_guard lock(g_mu);
    g_ours.erase(dpy_);
}

void Connection::abandon() {
    if (!dpy_) return;
    ::close(ConnectionNumber(dpy_));  // the socket at least is not kept
    std::lock_guard lock(g_mu);
    g_ours.erase(dpy_);
    g_abandoned.push_back(dpy_);
    dpy_ = nullptr;
}

const std::string& Connection::last_error() { return t_error; }

void Connection::clear_error() { t_error.clear(); }

}  // namespace nordvella::x11
