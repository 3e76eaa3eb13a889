// The one QApplication of the process and the colours and fonts the windows share.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <functional>

class QApplication;
class QObject;
class QWidget;

namespace nordvella {

// Creates the application object on first use and returns it afterwards (the bar, the setup window and the
// tray share it). Throws NotAvailable when no window can be shown, before the toolkit gets a chance to abort.
QApplication& ensure_qt_application();

// Calls `on_quit` once, on the user-interface thread, when the program is asked to end from outside: a quit
// signal, or the desktop's session manager at logout. Lives as long as `context`.
void on_outside_quit(QObject* context, const std::function<void()>& on_quit);

// A font of the preferred family in points; the toolkit substitutes a family that is missing.
QFont ui_font(const char* family, int point_size, bool bold = false);

// Sets the text colour (and, when given, the background) of a widget through its palette.
void set_colours(QWidget* w, const QColor& fg, const QColor& bg = QColor());

// Runs events until `done` holds or `timeout_ms` have passed; true when it held.
bool process_events_until(const std::function<bool()>& done, int timeout_ms);

}  // namespace nordvella
