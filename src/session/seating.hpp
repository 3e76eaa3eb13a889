// Seating and leaving, written once for the bar, the tray and the console: the session row first, then the holder,
// then the flag; then the punch to the service (cloud mode) or the records copy (shared-storage mode).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/util/timeutil.hpp"
#include "session/application.hpp"

namespace nordvella {

// The lines one front end writes to the log. "{time}" is the local time in ISO 8601, "{id}" the session id; an
// empty text writes no line.
struct SeatingTexts {
    std::string logger;
    std::string seated;            // after a seat
    std::string away;              // after a leave
    std::string quit_away;         // after the leave at quit; empty: `away`
    std::string copy_failed;       // start of the warning when the records copy fails
    std::string quit_copy_failed;  // the same for the copy at quit; empty: `copy_failed`
};

// Runs a piece of slow work (a punch, a records copy), in the order given; empty runs it on the caller's thread.
using WorkRunner = std::function<void(std::function<void()>)>;

class Seating {
public:
    // `punches` and `copies` let a front end keep the network and rclone off its own thread.
    Seating(std::shared_ptr<Application> app, SeatingTexts texts, WorkRunner punches = {}, WorkRunner copies = {});

    // Opens a session at `now` and sets the person seated; with `punch`, in cloud mode, tells the service. False,
    // with nothing done, when already seated. A failure of the records throws and leaves the person away.
    bool seat(const DateTime& now, bool punch = true);
    // Closes the open session at `now` and sets the person away; then, in cloud mode, the away punch (with
    // `punch`), else the records copy. After a sleep the keep-alive has not dealt with yet, the session ends at its
    // last confirmed presence before the sleep instead, as the keep-alive would end it. False, with nothing done,
    // when already away. A failure of the records throws and leaves the person seated.
    bool leave(const DateTime& now, bool punch = true);
    // The same as leave, for quitting, with the quit texts.
    bool leave_at_quit(const DateTime& now);
    // The console's leave: the same as leave, and while already away nothing is closed, but the away punch or the
    // records copy and the log line still happen. Returns whether a seated person left.
    bool leave_even_when_away(const DateTime& now);

    Application& app() const { return *app_; }

private:
    bool leave_with(const DateTime& now, bool punch, const std::string& line, const std::string& copy_failed,
                    bool even_when_away = false);
    void send_punch(bool seated, std::string ts);
    void copy_records(const std::string& copy_failed);
    void log_line(const std::string& text, const DateTime& now, int64_t id) const;

    std::shared_ptr<Application> app_;
    SeatingTexts texts_;
    WorkRunner punches_;
    WorkRunner copies_;
};

}  // namespace nordvella
