#include "ui/qt_app.hpp"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPalette>
#include <QPluginLoader>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "platform/gui_session.hpp"
#include "platform/quit_signals.hpp"
#include "platform/system.hpp"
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

std::vector<QString> env_list(const char* name, QChar separator) {
    std::vector<QString> out;
    const char* v = std::getenv(name);
    if (!v) return out;
    for (const QString& part : QString::fromLocal8Bit(v).split(separator, Qt::SkipEmptyParts))
        out.push_back(part.trimmed());
    return out;
}

// The folders where the toolkit looks for its platform plugins, in its own order.
std::vector<QString> platform_plugin_dirs() {
    std::vector<QString> dirs = env_list("QT_QPA_PLATFORM_PLUGIN_PATH", QDir::listSeparator());
    for (const QString& d : env_list("QT_PLUGIN_PATH", QDir::listSeparator())) dirs.push_back(d + "/platforms");
    dirs.push_back(QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms");
    try {
        dirs.push_back(QFileInfo(QString::fromStdString(executable_path())).absolutePath() + "/platforms");
    } catch (...) {
        // only one more place to look
    }
    return dirs;
}

// Whether some plugin in those folders offers this platform and loads.
bool platform_plugin_loads(const QString& platform, const std::vector<QString>& dirs) {
    for (const QString& dir : dirs) {
        for (const QFileInfo& file : QDir(dir).entryInfoList(QDir::Files)) {
            QPluginLoader loader(file.absoluteFilePath());
            const QJsonArray keys = loader.metaData().value("MetaData").toObject().value("Keys").toArray();
            bool offers = false;
            for (const auto& k : keys) offers = offers || k.toString().compare(platform, Qt::CaseInsensitive) == 0;
            if (offers && loader.load()) return true;  // stays loaded: the toolkit takes it from here
        }
    }
    return false;
}

// Why none of the platforms named in QT_QPA_PLATFORM ("wayland;xcb", each possibly with ":options") can start, or
// nothing. The toolkit would abort the process instead of failing. Without the variable the toolkit's own default
// platform, installed with it, is used. Names before the first that loads are dropped from the variable, as the
// toolkit would skip them: the display check then looks at the platform that will really be used.
std::optional<std::string> platform_plugin_problem() {
    const std::vector<QString> entries = env_list("QT_QPA_PLATFORM", ';');
    QStringList names;
    for (const QString& entry : entries) {
        const QString name = entry.section(':', 0, 0).trimmed();
        if (!name.isEmpty()) names << name;
    }
    if (names.empty()) return std::nullopt;
    const std::vector<QString> dirs = platform_plugin_dirs();
    for (size_t i = 0; i < entries.size(); ++i) {
        const QString name = entries[i].section(':', 0, 0).trimmed();
        if (name.isEmpty() || !platform_plugin_loads(name, dirs)) continue;
        if (i > 0) {
            QStringList rest;
            for (size_t j = i; j < entries.size(); ++j) rest << entries[j];
            setenv("QT_QPA_PLATFORM", rest.join(';').toLocal8Bit().constData(), 1);
        }
        return std::nullopt;
    }
    return "no loadable Qt platform plugin for " + names.join(';').toStdString();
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

// A Wayland window can neither place itself nor stay on top, so on a Wayland desktop the interface goes through
// XWayland when there is one. An explicit QT_QPA_PLATFORM stands.
static void choose_platform_for_wayland() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (!wayland_session() || (chosen && *chosen)) return;
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        return;
    }
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    get_logger("nordvella.app")->warn("XWayland がないため Wayland で直接表示します。バーは表示位置を保てません");
}

QApplication& ensure_qt_application() {
    if (the_app) return *the_app;
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        the_app = existing;
        return *the_app;
    }
    choose_platform_for_wayland();
    if (const auto problem = platform_plugin_problem()) throw NotAvailable(*problem);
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

#ifdef NORDVELLA_LEAK_CHECKS
// Builds with leak checking: fontconfig keeps the font caches that Qt asks for until the process ends, and D-Bus keeps
// the connection data of Qt's desktop integration; neither is a leak of ours.
// Read by the sanitizer runtime; only those builds define it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif
