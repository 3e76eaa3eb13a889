#include "ui/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <filesystem>
#include <memory>

#include "core/config/brand.hpp"
#include "core/delivery/sync.hpp"
#include "core/reports/manual.hpp"
#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "core/util/opener.hpp"
#include "session/application.hpp"
#include "ui/autostart_action.hpp"
#include "ui/background.hpp"
#include "ui/idle_prompt.hpp"
#include "ui/own_page.hpp"
#include "ui/qt_app.hpp"
#include "ui/settings_window.hpp"
#include "ui/ui.hpp"

namespace nordvella {

namespace {

Logger log() { return get_logger("nordvella.tray"); }

const QColor SEATED_COLOUR(34, 197, 94);
const QColor AWAY_COLOUR(156, 163, 175);

void set_icon(TrayIconHolder& holder, bool seated, const std::string& suffix) {
    if (!holder.icon) return;
    try {
        holder.icon->setIcon(QIcon(QPixmap::fromImage(make_icon_image(seated))));
        holder.icon->setToolTip(QString::fromStdString(tray_title(seated, suffix)));
    } catch (const std::exception& e) {
        log()->warn("アイコン更新失敗: {}", e.what());
    }
}

// Shows a failure of the records database on the icon; the tray itself goes on.
void tell_failure(TrayIconHolder& holder, const char* text) {
    if (holder.icon)
        holder.icon->showMessage(QString::fromStdString(product_name()), QString::fromUtf8(text),
                                 QSystemTrayIcon::Warning, 5000);
}

PresenceTexts tray_texts() {
    PresenceTexts t;
    t.logger = "nordvella.tray";
    t.seated = "着席: {time}";
    t.away = "退席: {time}";
    t.quit_away = "終了時に自動退席: session_id={id}";
    t.copy_failed = "records アップロード失敗";
    t.quit_copy_failed = "終了時の records アップロード失敗";
    return t;
}

}  // namespace

TrayHooks TrayHooks::with_defaults(Lane& work) const {
    TrayHooks h = *this;
    if (!h.open_path) h.open_path = [](const std::string& p) { nordvella::open_path(p); };
    if (!h.open_manual) h.open_manual = [] { return nordvella::open_manual(); };
    if (!h.open_settings) h.open_settings = [&work] { show_settings_window(work); };
    return h;
}

QImage make_icon_image(bool seated) {
    QImage img(TRAY_ICON_SIZE, TRAY_ICON_SIZE, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(seated ? SEATED_COLOUR : AWAY_COLOUR);
    p.drawEllipse(QRectF(4, 4, 56, 56));  // the box from (4, 4) to (60, 60)
    p.end();
    return img;
}

std::string practice_suffix(const Config& cfg) { return cfg.dry_run ? "【練習モード・未接続】" : ""; }

std::string tray_title(bool seated, const std::string& practice_suffix) {
    return product_name() + " — " + (seated ? "着席中" : "退席中") + practice_suffix;
}

QMenu* build_menu(const std::shared_ptr<Application>& app, TrayIconHolder& holder, const TrayHooks& hooks_in) {
    const TrayHooks hooks = hooks_in.with_defaults(app->lanes.work);
    const std::string suffix = practice_suffix(app->cfg) + "\n記録中のユーザー: " + app->cfg.user_id;
    // The service and rclone are reached beside the menu, on the program's lanes.
    const PresenceTexts texts = tray_texts();
    auto* menu = new QMenu;
    menu->setObjectName("nordvella-tray-menu");

    if (app->cfg.dry_run) {
        QAction* notice =
            menu->addAction(QString::fromUtf8("⚠️ 練習モード（記録はこの端末内のみ）"));
        notice->setEnabled(false);
        menu->addSeparator();
    }

    QObject::connect(menu->addAction(QString::fromUtf8("着席")), &QAction::triggered, menu,
                     [&holder, app, texts, suffix] {
                         try {
                             if (!app->presence.seat(now_local(), texts)) return;
                         } catch (...) {
                             log_with_details(log(), spdlog::level::err, "着席を記録できませんでした");
                             tell_failure(holder, "記録DBエラー: 着席を記録できませんでした");
                             return;
                         }
                         set_icon(holder, true, suffix);
                     });

    QObject::connect(menu->addAction(QString::fromUtf8("退席")), &QAction::triggered, menu,
                     [&holder, app, texts, suffix] {
                         const DateTime now = now_local();
                         try {
                             // Already away: nothing to close, but the request is logged and the records copy made all
                             // the same.
                             app->presence.leave(LeaveKind::console, now, texts);
                         } catch (...) {
                             log_with_details(log(), spdlog::level::err, "退席を記録できませんでした");
                             tell_failure(holder, "記録DBエラー: 退席を記録できませんでした");
                             return;
                         }
                         set_icon(holder, false, suffix);
                     });

    menu->addSeparator();

    QObject::connect(menu->addAction(QString::fromUtf8("📊 自分の稼働を見る")), &QAction::triggered, menu,
                     [&holder, app, hooks, menu] {
                         open_own_page(
                             *app, menu, hooks.open_path,
                             [&holder](const QString& failure) {
                                 if (holder.icon)
                                     holder.icon->showMessage(QString::fromStdString(product_name()), failure,
                                                              QSystemTrayIcon::Warning, 5000);
                             },
                             "nordvella.tray");
                     });

    QObject::connect(menu->addAction(QString::fromUtf8("📖 使い方")), &QAction::triggered, menu, [hooks] {
        log()->info("使い方マニュアルを開く");
        try {
            hooks.open_manual();
        } catch (const std::exception& e) {
            log()->warn("マニュアルを開けませんでした: {}", e.what());
        }
    });

    QAction* settings = menu->addAction(QString::fromUtf8("⚙ 設定"));
    settings->setObjectName("settings");
    QObject::connect(settings, &QAction::triggered, menu, [hooks] {
        try {
            hooks.open_settings();
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "設定画面を開けませんでした");
        }
    });

    add_autostart_action(menu, "nordvella.tray");

    menu->addSeparator();

    QObject::connect(menu->addAction(QString::fromUtf8("終了")), &QAction::triggered, menu, [&holder, app, texts] {
        log()->info("トレイ終了");
        try {
            app->presence.leave(LeaveKind::quit, now_local(), texts);
        } catch (const std::exception& e) {
            log()->warn("終了時の自動退席に失敗: {}", e.what());
        }
        app->stop_event.set();
        if (holder.stop) holder.stop();
    });

    return menu;
}

void run_tray(const std::shared_ptr<Application>& app, int tray_wait_ms) {
    ensure_qt_application();
    // A tray host started together with the session may still be coming up.
    if (!process_events_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, tray_wait_ms))
        throw NotAvailable("no system tray on this desktop");

    TrayIconHolder holder;
    std::unique_ptr<QMenu> menu(build_menu(app, holder));
    QSystemTrayIcon icon;
    icon.setObjectName("nordvella");
    icon.setIcon(QIcon(QPixmap::fromImage(make_icon_image(false))));
    icon.setToolTip(QString::fromStdString(
        tray_title(false, practice_suffix(app->cfg) + "\n記録中のユーザー: " + app->cfg.user_id)));
    icon.setContextMenu(menu.get());
    // A left click opens the same menu: many people never try the right button.
    QObject::connect(&icon, &QSystemTrayIcon::activated, menu.get(),
                     [m = menu.get()](QSystemTrayIcon::ActivationReason r) {
                         if (r == QSystemTrayIcon::Trigger && !m->isVisible()) m->popup(QCursor::pos());
                     });
    holder.icon = &icon;

    QEventLoop loop;
    holder.stop = [&icon, &loop] {
        icon.hide();
        loop.quit();
    };
    // Ended from outside: the shutdown closes the session and delivers the records copy.
    QObject quit_context;
    on_outside_quit(&quit_context, [&] {
        app->stop_event.set();
        if (holder.stop) holder.stop();
    });
    // The keep-alive sets the person away after the machine slept; the icon follows and says why.
    QTimer follow;
    QPointer<QMessageBox> idle_question;
    QObject::connect(&follow, &QTimer::timeout, [&] {
        if (const auto notice = app->status.take_away_notice()) {
            set_icon(holder, app->presence.seated(), practice_suffix(app->cfg));
            icon.showMessage(QString::fromStdString(product_name()), QString::fromStdString(*notice),
                             QSystemTrayIcon::Information, 30000);
        }
        if (const auto notice = app->status.take_notice()) {
            set_icon(holder, app->presence.seated(), practice_suffix(app->cfg));
            icon.showMessage(QString::fromStdString(product_name()), QString::fromStdString(notice->text),
                             QSystemTrayIcon::Information, 30000);
        }
        if (const auto question = app->status.take_idle_question()) {
            if (idle_question) idle_question->close();
            idle_question = ask_about_idle(nullptr, *app, *question, now_local, [&] {
                set_icon(holder, app->presence.seated(), practice_suffix(app->cfg));
            });
        }
    });
    follow.start(1000);
    icon.show();
    log()->info("トレイアイコン起動");
    loop.exec();
    delete idle_question.data();  // its answer uses this function's state
    holder.icon = nullptr;
    // The last punches and the records copy are delivered by the shutdown, which closes their lanes.
    log()->info("トレイアイコン終了");
}

}  // namespace nordvella
