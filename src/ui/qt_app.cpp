#include "ui/qt_app.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QPalette>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "core/errors.hpp"
#include "core/logging.hpp"
#include "platform/gui_session.hpp"
#include "platform/quit_signals.hpp"
#include "ui/ui.hpp"

namespace nordvella {

namespace {

// QApplication keeps references to argc and argv for its whole life.
int qt_argc = 1;
char qt_arg0[] = "nordvella";
char* qt_argv[] = {qt_arg0, nullptr};

// Never destroyed: a window may come and go several times per run (setup, bar, tray), and worker threads
// may still post their messages to it while the process ends.
QApplication* the_app = nullptr;

std::mutex g_display_lost_mu;
std::function<void()> g_display_lost;
QtMessageHandler g_previous_handler = nullptr;

// The toolkit reports a broken display connection with this warning and then ends the process itself; the
// warning is the last moment at which the program can still run its own shutdown.
constexpr const char* DISPLAY_BROKE = "The X11 connection broke";

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    if (g_previous_handler) g_previous_handler(type, context, msg);
    else std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, msg)));
    if (!msg.startsWith(QLatin1String(DISPLAY_BROKE))) return;
    std::function<void()> handler;
    {
        std::lock_guard lock(g_display_lost_mu);
        handler.swap(g_display_lost);  // once only
    }
    if (handler) handler();
}

}  // namespace

void set_display_lost_handler(std::function<void()> handler) {
    std::lock_guard lock(g_display_lost_mu);
    g_display_lost = std::move(handler);
}

void on_outside_quit(QObject* context, const std::function<void()>& on_quit) {
    auto fired = std::make_shared<bool>(false);
    auto once = [on_quit, fired] {
        if (*fired) return;
        *fired = true;
        on_quit();
    };
    if (const int fd = quit_signal_fd(); fd >= 0) {
        auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, context);
        QObject::connect(notifier, &QSocketNotifier::activated, context, [notifier, once] {
            notifier->setEnabled(false);  // the pipe stays readable; one call is enough
            get_logger("nordvella.app")->info("終了要求(シグナル {})を受け取りました", quit_signal_received());
            once();
        });
    } else {
        auto* poll = new QTimer(context);
        QObject::connect(poll, &QTimer::timeout, context, [poll, once] {
            if (!quit_signal_received()) return;
            poll->stop();
            get_logger("nordvella.app")->info("終了要求(シグナル {})を受け取りました", quit_signal_received());
            once();
        });
        poll->start(250);
    }
    // Logging out of the desktop: the session manager asks us to save our work before the session ends.
    QObject::connect(qApp, &QGuiApplication::commitDataRequest, context, [once](QSessionManager&) {
        get_logger("nordvella.app")->info("デスクトップのログアウトを検知しました");
        once();
    });
}

QApplication& ensure_qt_application() {
    if (the_app) return *the_app;
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        the_app = existing;
        return *the_app;
    }
    if (const auto problem = gui_session_problem()) throw NotAvailable(*problem);
    static const bool handler_installed = [] {
        g_previous_handler = qInstallMessageHandler(on_qt_message);
        return true;
    }();
    (void)handler_installed;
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
