// One private Xlib connection with its X errors caught for the calling thread (Xlib's default handler would
// end the process).
#pragma once

#include <X11/Xlib.h>

#include <string>

namespace nordvella::x11 {

class Connection {
public:
    // Connects to $DISPLAY; get() is null when that fails (display_name() says which display was tried).
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return dpy_; }
    explicit operator bool() const { return dpy_ != nullptr; }
    // The display that was tried ("" when DISPLAY is not set).
    const std::string& display_name() const { return name_; }

    // Forgets the connection without closing it (for a server that went away); it is no longer ours to handle.
    void abandon();

    // The text of the last X error on this thread since clear_error(), or "" (also set when the connection is lost).
    static const std::string& last_error();
    static void clear_error();

private:
    Display* dpy_ = nullptr;
    std::string name_;
};

}  // namespace nordvella::x11
