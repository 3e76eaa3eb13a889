#include "ui/tray.hpp"

#include <QAction>
#include <QApplication>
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
#include "core/reports/dashboard.hpp"
#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "core/reports/manual.hpp"
#include "core/util/opener.hpp"
#include "core/delivery/sync.hpp"
#include "ui/background.hpp"
#include "ui/autostart_action.hpp"
#include "ui/qt_app.hpp"
#include "ui/ui.hpp"

namespace nordvella {

namespace {

Logger log() { return get_logger("nordvella.tray"); }

const QColor SEATED_COLOUR(34, 197, 94);
const QColor AWAY_COLOUR(156, 163, 175);
// How long a tray host that is still starting gets to appear.
constexpr int TRAY_WAIT_MS = 3000;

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

// How long quitting waits for a records copy still under way (shutdown makes its own copy afterwards).
constexpr int WORK_DRAIN_MS = 20000;

// Copies the records beside the menu; `failure` starts the warning logged when it fails.
void upload_later(TrayIconHolder& holder, const Config& cfg, Storage& storage, const char* failure) {
    holder.work->post([st = std::shared_ptr<Storage>(holder.owner, &storage), db_path = cfg.db_path,
                       remote = cfg.drive_remote, dir = cfg.drive_dir, user = cfg.user_id, dry_run = cfg.dry_run,
                       failure] {
        try {
            st->checkpoint();
            upload_records(db_path, remote, dir, user, dry_run);
        } catch (const std::exception& e) {
            log()->warn("{}: {}", failure, e.what());
        }
    });
}

}  // namespace

TrayHooks TrayHooks::with_defaults() const {
    TrayHooks h = *this;
    if (!h.open_path) h.open_path = [](const std::string& p) { nordvella::open_path(p); };
    if (!h.open_manual) h.open_manual = [] { return nordvella::open_manual(); };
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

QMenu* build_menu(Config& cfg, Storage& storage, Event& seated_event, Event& stop_event, TrayIconHolder& holder,
                   SessionHolder& session_holder, const TrayHooks& hooks_in) {
    const TrayHooks hooks = hooks_in.with_defaults();
    const std::string suffix = practice_suffix(cfg);
    if (!holder.work) holder.work = std::make_shared<BackgroundLane>("nordvella-tray-work");
    auto* menu = new QMenu;
    menu->setObjectName("nordvella-tray-menu");

    if (cfg.dry_run) {
        QAction* notice =
            menu->addAction(QString::fromUtf8("⚠️ 練習モード（記録はこの端末内のみ）"));
        notice->setEnabled(false);
        menu->addSeparator();
    }

    QObject::connect(menu->addAction(QString::fromUtf8("着席")), &QAction::triggered, menu, [&, suffix] {
        if (seated_event.is_set()) return;
        const DateTime now = now_local();
        log()->info("着席: {}", to_iso(now));
        try {
            const int64_t id = storage.start_session(cfg.user_id, now);
            session_holder.set(id);
            seated_event.set();
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "着席を記録できませんでした");
            tell_failure(holder, "記録DBエラー: 着席を記録できませんでした");
            return;
        }
        set_icon(holder, true, suffix);
    });

    QObject::connect(menu->addAction(QString::fromUtf8("退席")), &QAction::triggered, menu, [&, suffix] {
        const DateTime now = now_local();
        log()->info("退席: {}", to_iso(now));
        try {
            if (const auto id = session_holder.get()) {
                storage.end_session(*id, now);
                session_holder.set(std::nullopt);
            }
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "退席を記録できませんでした");
            tell_failure(holder, "記録DBエラー: 退席を記録できませんでした");
            return;
        }
        seated_event.clear();
        set_icon(holder, false, suffix);
        upload_later(holder, cfg, storage, "records アップロード失敗");
    });

    menu->addSeparator();

    QObject::connect(menu->addAction(QString::fromUtf8("📊 自分の稼働を見る")), &QAction::triggered, menu, [&, hooks] {
        log()->info("自分の稼働ダッシュボードを生成");
        // The page is built beside the menu: a long history must not freeze the tray.
        holder.work->post([st = std::shared_ptr<Storage>(holder.owner, &storage), cfg_copy = cfg, hooks] {
            try {
                const std::string out_dir = "data/dashboard";
                std::filesystem::create_directories(out_dir);
                // The staff member's own page: no navigation to the administrator's views.
                const std::string path =
                    generate_dashboard(st->summarize_sessions(), out_dir, st->get_screenshots(date_str(now_local())),
                                       cfg_copy.no_change_threshold, st->all_sessions(), cfg_copy.work_start,
                                       cfg_copy.work_end, cfg_copy.standard_workday_sec, false);
                log()->info("自分の稼働ダッシュボード生成完了: {}", path);
                hooks.open_path(path);
            } catch (const std::exception& e) {
                log()->warn("ダッシュボード生成に失敗: {}", e.what());
            }
        });
    });

    QObject::connect(menu->addAction(QString::fromUtf8("📖 使い方")), &QAction::triggered, menu, [hooks] {
        log()->info("使い方マニュアルを開く");
        try {
            hooks.open_manual();
        } catch (const std::exception& e) {
            log()->warn("マニュアルを開けませんでした: {}", e.what());
        }
    });

    add_autostart_action(menu, "nordvella.tray");

    menu->addSeparator();

    QObject::connect(menu->addAction(QString::fromUtf8("終了")), &QAction::triggered, menu, [&] {
        log()->info("トレイ終了");
        if (const auto id = session_holder.get()) {
            try {
                storage.end_session(*id, now_local());
                session_holder.set(std::nullopt);
                log()->info("終了時に自動退席: session_id={}", *id);
            } catch (const std::exception& e) {
                log()->warn("終了時の自動退席に失敗: {}", e.what());
            }
        }
        upload_later(holder, cfg, storage, "終了時の records アップロード失敗");
        stop_event.set();
        seated_event.clear();
        if (holder.stop) holder.stop();
    });

    return menu;
}

void run_tray(Config& cfg, Storage& storage, Event& seated_event, Event& stop_event, SessionHolder& session_holder,
              Status* status, std::shared_ptr<void> owner) {
    ensure_qt_application();
    // A tray host started together with the session may still be coming up.
    if (!process_events_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, TRAY_WAIT_MS))
        throw NotAvailable("no system tray on this desktop");

    TrayIconHolder holder;
    holder.owner = std::move(owner);
    std::unique_ptr<QMenu> menu(build_menu(cfg, storage, seated_event, stop_event, holder, session_holder));
    QSystemTrayIcon icon;
    icon.setObjectName("nordvella");
    icon.setIcon(QIcon(QPixmap::fromImage(make_icon_image(false))));
    icon.setToolTip(QString::fromStdString(tray_title(false, practice_suffix(cfg))));
    icon.setContextMenu(menu.get());
    holder.icon = &icon;

    QEventLoop loop;
    holder.stop = [&icon, &loop] {
        icon.hide();
        loop.quit();
    };
    // Ended from outside: the shutdown closes the session and delivers the records copy.
    QObject quit_context;
    on_outside_quit(&quit_context, [&] {
        stop_event.set();
        if (holder.stop) holder.stop();
    });
    // The keep-alive sets the person away after the machine slept; the icon follows and says why.
    QTimer follow;
    if (status) {
        QObject::connect(&follow, &QTimer::timeout, [&] {
            if (const auto notice = status->take_away_notice()) {
                set_icon(holder, seated_event.is_set(), practice_suffix(cfg));
                icon.showMessage(QString::fromStdString(product_name()), QString::fromStdString(*notice),
                                 QSystemTrayIcon::Information, 30000);
            }
        });
        follow.start(1000);
    }
    icon.show();
    log()->info("トレイアイコン起動");
    loop.exec();
    holder.icon = nullptr;
    if (!holder.work->wait_idle(WORK_DRAIN_MS)) log()->warn("records のアップロードが終わらないまま終了します");
    log()->info("トレイアイコン終了");
}

}  // namespace nordvella
