// Driving Qt widgets in tests without a display: the offscreen platform, mouse input and waiting for events.
#pragma once

#include <QPoint>
#include <functional>

class QWidget;

namespace nordvella::test {

// Creates the program's QApplication on the offscreen platform (once per test program).
void ensure_offscreen_app();

// A left press and release at `pos` (default: the middle of the widget), delivered like real input.
void left_click(QWidget* w, QPoint pos = QPoint(-1, -1));
// Left press at `from`, a move to `to` (both in the widget's coordinates) and a release there.
void left_drag(QWidget* w, QPoint from, QPoint to);

// Processes events until `done` holds or `timeout_ms` have passed; true when it held.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000);
// Processes events for `ms` milliseconds (for things that must NOT happen).
void pump_events(int ms);
// Runs pending deferred deletions.
void flush_deletions();

}  // namespace nordvella::test
