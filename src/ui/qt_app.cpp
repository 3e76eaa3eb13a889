#include "ui/qt_app.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPalette>
#include <QThread>
#include <QWidget>

#include "core/errors.hpp"
#include "platform/gui_session.hpp"

namespace nordvella {

namespace {

// QApplication keeps references to argc and argv for its whole life.
int qt_argc = 1;
char qt_arg0[] = "nordvella";
char* qt_argv[] = {qt_arg0, nullptr};

// Never destroyed: a window may come and go several times per run (setup, bar, tray), and worker threads
// may still post their messages to it while the process ends.
QApplication* the_app = nullptr;

}  // namespace

QApplication& ensure_qt_application() {
    if (the_app) return *the_app;
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        the_app = existing;
        return *the_app;
    }
    if (const auto problem = gui_session_problem()) throw NotAvailable(*problem);
    the_app = new QApplication(qt_argc, qt_argv);
    release_gui_session_probe();
    // Each window runs its own loop; closing one must not end the program.
    QApplication::setQuitOnLastWindowClosed(false);
    return *the_app;
}

QFont ui_font(const char* family, int point_size, bool bold) {
    QFont f(QString::fromUtf8(family), point_size, bold ? QFont::Bold : QFont::Normal);
    return f;
}

void set_colours(QWidget* w, const QColor& fg, const QColor& bg) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, fg);
    p.setColor(QPalette::Text, fg);
    p.setColor(QPalette::ButtonText, fg);
    if (bg.isValid()) {
        p.setColor(QPalette::Window, bg);
        w->setAutoFillBackground(true);
    }
    w->setPalette(p);
}

bool process_events_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

}  // namespace nordvella

// Builds with leak checking: fontconfig keeps the font caches that Qt asks for until the process ends, which is no
// leak of ours. (Only read by the sanitizer runtime; an ordinary build never calls it.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
