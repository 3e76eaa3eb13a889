#include "ui/bar.hpp"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/capture/scheduler.hpp"
#include "core/config/brand.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/delivery/sync.hpp"
#include "core/util/errors.hpp"
#include "core/util/logging.hpp"
#include "core/util/opener.hpp"
#include "core/util/textutil.hpp"
#include "core/util/version.hpp"
#include "platform/system.hpp"
#include "ui/autostart_action.hpp"
#include "ui/background.hpp"
#include "ui/idle_prompt.hpp"
#include "ui/own_page.hpp"
#include "ui/proof_preview.hpp"
#include "ui/qt_app.hpp"
#include "ui/settings_window.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

namespace nordvella {

namespace {

Logger log() { return get_logger("nordvella.bar"); }

constexpr const char* JP_FONT = "Hiragino Kaku Gothic ProN";
constexpr const char* UI_FONT = "Helvetica";
constexpr const char* MONO_FONT = "Menlo";
// Shown for a moment when the records database fails under a seat change or the timer.
constexpr const char* DB_ERROR_TEXT = "⚠記録DBエラー";
// Shown after the machine slept while seated: the person is away now and sits again themselves.
constexpr const char* SUSPEND_NOTICE_TEXT = "⏸スリープ中のため退席にしました";
constexpr int SUSPEND_NOTICE_MS = 10 * 60 * 1000;
// How long the bar says when the first shot after a seat comes.
constexpr int FIRST_SHOT_NOTICE_MS = 15 * 1000;
constexpr const char* FIRST_SHOT_PREFIX = "着席しました。最初の撮影は ";

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Truth value of a JSON member as a script would see it: null, false, 0, "" and empty containers are false.
bool truthy(const nlohmann::json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>() != 0;
    if (v.is_number_unsigned()) return v.get<uint64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !v.empty();
}

// A JSON value written as text the way the log lines show values: True/False, None, strings without quotes.
std::string value_text(const nlohmann::json& v) {
    if (v.is_null()) return "None";
    if (v.is_boolean()) return py_bool(v.get<bool>());
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// A version part: ASCII digits, blanks around them allowed; leading zeros dropped so texts compare as numbers.
std::optional<std::string> version_part(std::string_view part) {
    std::string p = trim(part);
    if (p.empty()) return std::nullopt;
    for (char c : p)
        if (c < '0' || c > '9') return std::nullopt;
    const size_t nz = p.find_first_not_of('0');
    return nz == std::string::npos ? std::string("0") : p.substr(nz);
}

std::optional<std::vector<std::string>> version_parts(const std::string& text) {
    std::vector<std::string> parts;
    const std::string t = trim(text);
    size_t start = 0;
    while (true) {
        const size_t dot = t.find('.', start);
        auto part =
            version_part(std::string_view(t).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (!part) return std::nullopt;
        parts.push_back(*part);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Numbers as digit strings without leading zeros: the longer is larger, equal lengths compare as text.
int compare_number(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

ClickLabel* click_label(const char* text, const QFont& font, const char* colour, bool hand) {
    auto* l = new ClickLabel(QString::fromUtf8(text));
    l->setFont(font);
    set_colours(l, QColor(colour));
    if (hand) l->setCursor(Qt::PointingHandCursor);
    return l;
}

QLabel* plain_label(const char* text, const QFont& font, const char* colour) {
    auto* l = new QLabel(QString::fromUtf8(text));
    l->setFont(font);
    set_colours(l, QColor(colour));
    // Only the frame's own background and the timer move the window.
    l->setAttribute(Qt::WA_NoMousePropagation);
    return l;
}

}  // namespace

bool version_newer(const std::string& server, const std::string& local) {
    const auto a = version_parts(server);
    const auto b = version_parts(local);
    if (!a || !b) return false;
    for (size_t i = 0; i < a->size() && i < b->size(); ++i) {
        const int c = compare_number((*a)[i], (*b)[i]);
        if (c != 0) return c > 0;
    }
    return a->size() > b->size();
}

BarHooks BarHooks::with_defaults(Lane& work) const {
    BarHooks h = *this;
    if (!h.open_url)
        h.open_url = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); };
    if (!h.open_file) h.open_file = [](const std::string& path) { open_path(path); };
    if (!h.take_shots) h.take_shots = [](const Config& c) { return grab_proof_press(c); };
    if (!h.clock) h.clock = [] { return now_local(); };
    if (!h.epoch_now) h.epoch_now = [] { return epoch_seconds_now(); };
    if (!h.open_settings) h.open_settings = [&work] { show_settings_window(work); };
    return h;
}

namespace {

PresenceTexts bar_texts() {
    PresenceTexts t;
    t.logger = "nordvella.bar";
    t.seated = "バー: 着席 {time}";
    t.away = "バー: 退席 {time}";
    t.copy_failed = "records アップロード失敗";
    return t;
}

}  // namespace

FloatingBar::FloatingBar(std::shared_ptr<Application> app_, BarHooks hooks_, int first_poll_ms)
    : QWidget(nullptr),
      app(std::move(app_)),
      hooks(hooks_.with_defaults(app->lanes.work)),
      first_poll_ms_(first_poll_ms) {
    build();
}

FloatingBar::~FloatingBar() { drop_proofs_in_flight(); }

void FloatingBar::build() {
    setWindowTitle(qs(product_name()));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setWindowOpacity(0.96);  // a platform without opacity just shows the window opaque
    set_colours(this, QColor(FG), QColor(BG));

    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The window takes the size of its content, also when the notice label comes and goes.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    content_ = new QFrame(this);
    content_->setObjectName("content");
    set_colours(content_, QColor(FG), QColor(BG));
    outer->addWidget(content_);

    auto* row = new QHBoxLayout(content_);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(0);
    auto add = [row](QWidget* w, int left, int right) {
        if (left) row->addSpacing(left);
        row->addWidget(w);
        if (right) row->addSpacing(right);
    };

    const auto tip = [](QWidget* w, const char* text) { w->setToolTip(QString::fromUtf8(text)); };
    seated_label_ = click_label("着席", ui_font(JP_FONT, 12, true), GRAY, false);
    tip(seated_label_, "着席 / 退席を切り替えます（着席中だけ撮影します）");
    add(seated_label_, 0, 0);
    toggle_ = new SeatToggle;
    tip(toggle_, "着席 / 退席を切り替えます（着席中だけ撮影します）");
    add(toggle_, 6, 6);
    away_label_ = click_label("退席", ui_font(JP_FONT, 12, true), FG, false);
    tip(away_label_, "着席 / 退席を切り替えます（退席中は撮影しません）");
    add(away_label_, 0, 0);
    clock_label_ = plain_label(" ⏱", ui_font(UI_FONT, 12), FG);
    tip(clock_label_, "今日の着席時間");
    add(clock_label_, 12, 2);
    timer_label_ = new QLabel("0:00");
    timer_label_->setFont(ui_font(MONO_FONT, 14, true));
    set_colours(timer_label_, QColor(FG));
    tip(timer_label_, "今日の着席時間（時:分）。ドラッグでバーを動かせます");
    add(timer_label_, 0, 0);
    camera_label_ = plain_label("📷", ui_font(UI_FONT, 12), GRAY);
    tip(camera_label_, "撮影すると数秒間光ります");
    add(camera_label_, 12, 0);
    if (app->cloud) {
        proof_button_ = click_label("✋", ui_font(UI_FONT, 12), FG, true);
        tip(proof_button_, "作業証明: 今の画面を撮り、確認してから送ります");
        add(proof_button_, 10, 0);
    }
    dashboard_button_ = click_label("📊", ui_font(UI_FONT, 12), FG, true);
    tip(dashboard_button_, "自分の稼働を見る");
    add(dashboard_button_, 10, 0);
    close_button_ = click_label(" ✕", ui_font(UI_FONT, 12), GRAY, true);
    tip(close_button_, "終了（着席中はたずねてから退席して終了します）");
    add(close_button_, 8, 0);
    if (!app->cloud && app->cfg.dry_run) {
        practice_badge_ = plain_label("⚠練習", ui_font(JP_FONT, 10), AMBER);
        tip(practice_badge_, "練習モード: 記録はこの端末の中だけで、共有フォルダには送りません");
        add(practice_badge_, 8, 0);
    }
    // Its 8 px gap is its own margin, so that nothing moves while it is hidden.
    delivery_warning_ = plain_label("⚠", ui_font(UI_FONT, 12), AMBER);
    delivery_warning_->setContentsMargins(8, 0, 0, 0);
    add(delivery_warning_, 0, 0);
    delivery_warning_->hide();
    content_->setToolTip(qs("記録中のユーザー: " + app->cfg.user_id));
    // The notice sits last with its 8 px gap; both vanish while it is hidden.
    notice_box_ = new QWidget;
    auto* nl = new QHBoxLayout(notice_box_);
    nl->setContentsMargins(8, 0, 0, 0);
    nl->setSpacing(0);
    notice_label_ = click_label("", ui_font(JP_FONT, 10, true), AMBER, true);
    nl->addWidget(notice_label_);
    notice_box_->hide();
    row->addWidget(notice_box_);

    for (QWidget* w : {static_cast<QWidget*>(content_), static_cast<QWidget*>(timer_label_)})
        w->installEventFilter(this);

    connect(seated_label_, &ClickLabel::clicked, this, &FloatingBar::on_toggle);
    connect(away_label_, &ClickLabel::clicked, this, &FloatingBar::on_toggle);
    connect(toggle_, &SeatToggle::clicked, this, &FloatingBar::on_toggle);
    connect(close_button_, &ClickLabel::clicked, this, &FloatingBar::on_close);
    connect(dashboard_button_, &ClickLabel::clicked, this, &FloatingBar::open_dashboard);
    connect(notice_label_, &ClickLabel::clicked, this, &FloatingBar::open_download);
    if (proof_button_) connect(proof_button_, &ClickLabel::clicked, this, &FloatingBar::on_proof);

    // Right click on the bar opens its menu.
    auto* menu = new QMenu(this);
    menu_ = menu;
    menu->setObjectName("nordvella-bar-menu");
    QAction* settings = menu->addAction(QString::fromUtf8("⚙ 設定"));
    settings->setObjectName("settings");
    connect(settings, &QAction::triggered, this, [this] {
        try {
            hooks.open_settings();
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "バー: 設定画面を開けませんでした");
        }
    });
    add_autostart_action(menu, "nordvella.bar");
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, menu,
            [this, menu](const QPoint& at) { menu->popup(mapToGlobal(at)); });

    tick_timer_ = new QTimer(this);
    tick_timer_->setInterval(1000);
    connect(tick_timer_, &QTimer::timeout, this, &FloatingBar::tick_ui);
    notice_clear_ = new QTimer(this);
    notice_clear_->setSingleShot(true);
    connect(notice_clear_, &QTimer::timeout, this, &FloatingBar::clear_notice);
}

void FloatingBar::start() {
    adjustSize();
    place_default();
    // A resolution change or an unplugged monitor must not leave the bar where no one can reach it.
    auto* app = qGuiApp;
    connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* s) {
        watch_screen(s);
        check_reachable_soon();
    });
    connect(app, &QGuiApplication::screenRemoved, this, &FloatingBar::check_reachable_soon);
    connect(app, &QGuiApplication::primaryScreenChanged, this, &FloatingBar::check_reachable_soon);
    for (QScreen* s : QGuiApplication::screens()) watch_screen(s);
    draw_toggle();
    tick_ui();
    if (!closing_) tick_timer_->start();
    schedule_poll(first_poll_ms_);
}

QWidget* FloatingBar::content() const { return content_; }

void FloatingBar::place_default() {
    QScreen* s = QGuiApplication::primaryScreen();
    const QRect g = s ? s->geometry() : QRect(0, 0, 1280, 800);
    anchor_ = QPoint(g.x() + g.width() - 400, g.y() + 8);
    follow_anchor();
}

int FloatingBar::notice_extra_width() const { return notice_visible() ? notice_box_->sizeHint().width() : 0; }

void FloatingBar::follow_anchor() {
    // The notice adds to the left: the bar keeps its right end where it was put and grows leftwards, never
    // past the left edge of its screen.
    int x = anchor_.x() - notice_extra_width();
    if (const QScreen* s = screen()) x = std::max(x, s->availableGeometry().x());
    if (pos() != QPoint(x, anchor_.y())) move(x, anchor_.y());
}

void FloatingBar::watch_screen(QScreen* s) {
    connect(s, &QScreen::geometryChanged, this, &FloatingBar::check_reachable_soon);
    connect(s, &QScreen::availableGeometryChanged, this, &FloatingBar::check_reachable_soon);
}

void FloatingBar::check_reachable_soon() {
    // After the toolkit has finished updating its screens.
    QTimer::singleShot(0, this, &FloatingBar::keep_reachable);
}

bool FloatingBar::reachable() const {
    const QPoint centre = frameGeometry().center();
    for (const QScreen* s : QGuiApplication::screens())
        if (s->availableGeometry().contains(centre)) return true;
    return false;
}

void FloatingBar::keep_reachable() {
    if (closing_ || reachable()) return;
    place_default();
}

bool FloatingBar::notice_visible() const { return !notice_box_->isHidden(); }

bool FloatingBar::ticking() const { return tick_timer_->isActive(); }

void FloatingBar::draw_toggle() {
    const bool seated = app->presence.seated();
    toggle_->set_seated(seated);
    set_colours(seated_label_, QColor(seated ? GREEN : GRAY));
    set_colours(away_label_, QColor(seated ? GRAY : FG));
}

// Punches are stamped at the click and sent in click order beside the bar; rclone's records copy as well.
void FloatingBar::do_sit(bool sync_cloud) {
    app->presence.seat(hooks.clock(), bar_texts(), sync_cloud ? SeatKind::click : SeatKind::from_web);
    draw_toggle();
}

void FloatingBar::do_leave(bool sync_cloud) {
    app->presence.leave(sync_cloud ? LeaveKind::click : LeaveKind::from_web, hooks.clock(), bar_texts());
    draw_toggle();
}

bool FloatingBar::background_idle() const {
    return !poll_in_flight_ && app->lanes.punches.pending() == 0 && app->lanes.poll.pending() == 0 &&
           app->lanes.records.pending() == 0;
}

void FloatingBar::guarded(const char* what, const std::function<void()>& action) {
    try {
        action();
    } catch (...) {
        log_with_details(log(), spdlog::level::err, what);
        flash(QString::fromUtf8(DB_ERROR_TEXT), AMBER, 3000);
    }
}

void FloatingBar::on_toggle() {
    // The flag changes only after the database call, so a failure leaves the bar as it was.
    guarded("バー: 着席/退席の記録に失敗", [this] {
        if (app->presence.seated()) {
            do_leave();
            // Away, no shot comes: the time said at the seat no longer holds.
            if (notice_visible() && notice_label_->text().startsWith(QString::fromUtf8(FIRST_SHOT_PREFIX)))
                clear_notice();
        } else {
            do_sit();
            if (const auto text = first_shot_text()) flash(*text, FG, FIRST_SHOT_NOTICE_MS);
        }
    });
    draw_toggle();
}

std::optional<QString> FloatingBar::first_shot_text() const {
    // Only when a shot will really come: the capture loop is waiting, the service allows shots (cloud mode), and
    // its next pass falls inside working hours.
    const auto pass = app->status.next_capture_pass();
    if (!pass || !app->presence.seated()) return std::nullopt;
    if (app->cloud && !app->status.screenshots_enabled().value_or(false)) return std::nullopt;
    const DateTime at = add_seconds(hooks.clock(), std::max(0.0, *pass - hooks.epoch_now()));
    if (!within_work_hours(at, app->cfg.work_start, app->cfg.work_end)) return std::nullopt;
    return QString::fromStdString(::fmt::format("{}{} 頃です", FIRST_SHOT_PREFIX, hm_str(at)));
}

void FloatingBar::on_close() {
    if (closing_) return;
    if (!app->presence.seated()) {
        quit_now();
        return;
    }
    // Seated: a slip of the mouse must not end the working time. The bar keeps running while it asks.
    if (quit_question_) {
        quit_question_->raise();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Question, qs(product_name()),
                                QString::fromUtf8("着席中です。退席して終了しますか？"),
                                QMessageBox::Yes | QMessageBox::Cancel, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->button(QMessageBox::Yes)->setText(QString::fromUtf8("退席して終了"));
    box->button(QMessageBox::Cancel)->setText(QString::fromUtf8("キャンセル"));
    box->setDefaultButton(QMessageBox::Cancel);
    connect(box, &QMessageBox::buttonClicked, this, [this, box](QAbstractButton* b) {
        if (box->standardButton(b) == QMessageBox::Yes) quit_now();
    });
    quit_question_ = box;
    box->open();
}

QMessageBox* FloatingBar::quit_question() const { return quit_question_.data(); }

QMessageBox* FloatingBar::idle_question() const { return idle_question_.data(); }

void FloatingBar::quit_now() {
    if (closing_) return;
    // Quitting must work even when the records database fails; shutdown closes the session once more.
    guarded("バー: 終了時の退席に失敗", [this] { do_leave(); });
    app->stop_event.set();
    closing_ = true;
    tick_timer_->stop();
    hide();
    deleteLater();
}

int64_t FloatingBar::today_total_sec() {
    const DateTime now = hooks.clock();
    return app->storage->today_total_sec(date_str(now), now);
}

std::string FloatingBar::fmt(int64_t seconds) {
    return ::fmt::format("{}:{:02d}", seconds / 3600, (seconds % 3600) / 60);
}

void FloatingBar::tick_ui() {
    if (closing_) return;
    if (app->stop_event.is_set()) {
        closing_ = true;
        tick_timer_->stop();
        hide();
        deleteLater();
        return;
    }
    if (const auto notice = app->status.take_away_notice()) {
        // The keep-alive found that the machine slept and set the person away.
        draw_toggle();
        notice_label_->setToolTip(qs(*notice));
        flash(QString::fromUtf8(SUSPEND_NOTICE_TEXT), AMBER, SUSPEND_NOTICE_MS);
    }
    if (const auto notice = app->status.take_notice()) {
        // Working hours begin or end, or the screen locked: the toggle may have changed with it.
        draw_toggle();
        notice_label_->setToolTip(qs(notice->text));
        flash(qs(notice->brief), AMBER, SUSPEND_NOTICE_MS);
    }
    if (const auto question = app->status.take_idle_question()) {
        if (idle_question_) idle_question_->close();  // the newer stretch replaces one not answered
        idle_question_ = ask_about_idle(this, *app, *question, hooks.clock, [this] { draw_toggle(); });
    }
    try {
        timer_label_->setText(qs(fmt(today_total_sec())));
        total_failing_ = false;
    } catch (...) {
        // The last time shown stays; the notice tells why it no longer moves.
        if (!total_failing_) log_with_details(log(), spdlog::level::warn, "今日の稼働時間を読めませんでした");
        total_failing_ = true;
        flash(QString::fromUtf8(DB_ERROR_TEXT), AMBER, 3000);
    }
    QStringList problems;
    for (const auto& problem : {app->status.punch_queue_problem(), app->status.records_copy_problem()})
        if (problem) problems << qs(*problem);
    delivery_warning_->setToolTip(problems.join('\n'));
    delivery_warning_->setVisible(!problems.isEmpty());
    if (app->cloud && !app->status.screenshots_enabled().value_or(false)) {
        camera_label_->setText(QString::fromUtf8("📷OFF"));
        camera_label_->setFont(ui_font(UI_FONT, 10));
        set_colours(camera_label_, QColor(GRAY), QColor(BG));
    } else {
        camera_label_->setText(QString::fromUtf8("📷"));
        camera_label_->setFont(ui_font(UI_FONT, 12));
        const bool recent = hooks.epoch_now() - app->status.last_capture().value_or(0.0) < 3.0;
        // The camera is a colour emoji that ignores the text colour: the glow is a green ground behind it.
        set_colours(camera_label_, QColor(recent ? FG : GRAY), QColor(recent ? GREEN : BG));
    }
}

void FloatingBar::show_notice(const QString& text, const QString& colour) {
    notice_label_->setText(text);
    set_colours(notice_label_, QColor(colour));
    if (notice_box_->isHidden()) notice_box_->show();
}

void FloatingBar::clear_notice() {
    notice_label_->setText(QString());
    notice_label_->setToolTip(QString());
    set_colours(notice_label_, QColor(AMBER));
    notice_box_->hide();
}

void FloatingBar::notify_proof_failed(const QPointer<FloatingBar>& bar) {
    QMetaObject::invokeMethod(
        qApp,
        [bar] {
            if (bar) bar->flash(QString::fromUtf8("撮影できません(画面収録の許可を確認)"), AMBER, 5000);
        },
        Qt::QueuedConnection);
}

void FloatingBar::flash(const QString& text, const QString& colour, int duration_ms) {
    show_notice(text, colour);
    notice_clear_->stop();
    notice_clear_->start(duration_ms);
}

void FloatingBar::open_dashboard() {
    if (app->cloud) {
        try {
            hooks.open_url(app->cloud->api_base() + "/app");
        } catch (...) {
            log_with_details(log(), spdlog::level::warn, "バー: 稼働ページを開けませんでした");
            flash(QString::fromUtf8("稼働ページを開けませんでした"), AMBER, 5000);
        }
        return;
    }
    // Practice and shared-folder mode: the page of this machine's records, written fresh.
    QPointer<FloatingBar> bar(this);
    open_own_page(
        *app, this, hooks.open_file,
        [bar](const QString& failure) {
            if (bar) bar->flash(failure, AMBER, 5000);
        },
        "nordvella.bar");
}

void FloatingBar::open_download() {
    if (!app->cloud) return;
    try {
        hooks.open_url(app->cloud->api_base() + "/download");
    } catch (...) {
    }
}

void FloatingBar::schedule_poll(int delay_ms) { QTimer::singleShot(delay_ms, this, &FloatingBar::poll_server); }

void FloatingBar::poll_server() {
    if (app->stop_event.is_set() || closing_) return;
    // A poll still waiting for a slow service is not doubled; the next one comes at its time.
    if (app->cloud && !poll_in_flight_) {
        poll_in_flight_ = true;
        // Punches of this device that the service may not have seen when it answers: one still being sent when
        // the poll starts, one clicked while it runs, or one waiting in the queue.
        Application& a = *app;
        const bool punch_in_flight = a.lanes.punches.pending() > 0;
        const uint64_t made = a.presence.punches_made();
        struct Answer {
            std::optional<nlohmann::json> state;
            bool unsent = true;
        };
        const bool posted = run_then_callback(
            a.lanes.poll, this,
            [&a] {
                Answer answer;
                try {
                    answer.unsent = a.cloud->has_unsent_punches();
                    a.status.set_punch_queue_problem(punch_wait_warning(a.cloud->oldest_punch_wait_sec()));
                } catch (...) {
                    // a queue that cannot be read counts as holding a punch: better not follow than reverse a click
                }
                answer.state = a.cloud->get_state();
                return answer;
            },
            [this, punch_in_flight, made](Answer answer) {
                const bool own_punch_unsent = punch_in_flight || answer.unsent ||
                                              made != app->presence.punches_made() || app->lanes.punches.pending() > 0;
                apply_state(answer.state, !own_punch_unsent);
            });
        if (!posted) poll_in_flight_ = false;
    }
    schedule_poll(POLL_INTERVAL_MS);
}

void FloatingBar::apply_state(const std::optional<nlohmann::json>& state, bool follow_seat) {
    poll_in_flight_ = false;
    if (closing_ || !state) return;
    const nlohmann::json seated =
        state->is_object() && state->contains("seated") ? (*state)["seated"] : nlohmann::json();
    // While this device's own punch is unsent, the service's seat is older than the click: following it would
    // undo the click.
    if (follow_seat && truthy(seated) != app->presence.seated()) {
        log()->info("Web側の操作を検出: seated={} に同期", value_text(seated));
        // Applied here only: the change came from the service, so nothing is punched back.
        guarded("バー: Web側の着席/退席の反映に失敗", [&] {
            if (truthy(seated)) do_sit(false);
            else do_leave(false);
        });
        draw_toggle();
    }
    app->status.set_screenshots_enabled(
        screenshots_enabled_from_state(state, app->status.screenshots_enabled().value_or(false)));
    try {
        const nlohmann::json version =
            state->is_object() && state->contains("app_version") ? (*state)["app_version"] : nlohmann::json("");
        // A running flash keeps the label; the notice waits for a later poll.
        if (version_newer(value_text(version), APP_VERSION) && !notice_visible())
            show_notice(QString::fromUtf8("⬆更新あり"), AMBER);
    } catch (...) {
    }
}

void FloatingBar::on_proof() {
    // The grab speaks with the display server and the JPEG encoding takes a while: both run beside the bar. The
    // preview opens as soon as the pictures are there, and the files are written while the person looks at it.
    const Config cfg = app->cfg;
    const auto take = hooks.take_shots;
    QPointer<FloatingBar> bar(this);
    // A press nobody will look at (the bar closed while it was grabbed, or before its preview could open) removes its
    // own files once written: the hand-back to a bar that is gone, or to an event loop that has ended, never runs.
    std::erase_if(proofs_in_flight_, [](const std::shared_ptr<ProofInFlight>& f) {
        std::lock_guard lock(f->mu);
        return f->shown;
    });
    auto flight = std::make_shared<ProofInFlight>();
    proofs_in_flight_.push_back(flight);
    Lane& lane = app->lanes.work;
    lane.post([cfg, take, bar, flight] {
        ProofPress press;
        try {
            press = take(cfg);
        } catch (const std::exception& e) {
            log()->warn("作業証明の撮影に失敗: {}", e.what());
            FloatingBar::notify_proof_failed(bar);
            return;
        }
        {
            std::lock_guard lock(flight->mu);
            flight->press = press;
        }
        QMetaObject::invokeMethod(
            qApp,
            [bar, press, flight] {
                {
                    std::lock_guard lock(flight->mu);
                    if (flight->dropped || !bar) return;  // the bar's end took care of it
                    flight->shown = true;                 // the preview owns the files from here
                }
                auto* preview = new ProofPreview(bar, press);
                preview->show();
            },
            Qt::QueuedConnection);
        write_proof_files(press);
        std::lock_guard lock(flight->mu);
        flight->written = true;
        if (flight->dropped) discard_proof_press(press);
    });
}

void FloatingBar::drop_proofs_in_flight() {
    for (const auto& flight : proofs_in_flight_) {
        std::lock_guard lock(flight->mu);
        if (flight->shown || flight->dropped) continue;
        flight->dropped = true;
        // Written already: nobody else removes them. Otherwise the grab's job does, once they are.
        if (flight->written) discard_proof_press(flight->press);
    }
    proofs_in_flight_.clear();
}

void FloatingBar::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    follow_anchor();
}

bool FloatingBar::eventFilter(QObject* watched, QEvent* event) {
    if (watched != content_ && watched != timer_label_) return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() != Qt::LeftButton) return false;
        drag_offset_ = e->globalPosition().toPoint() - pos();
        return true;
    }
    if (event->type() == QEvent::MouseMove) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (!(e->buttons() & Qt::LeftButton)) return false;
        move(e->globalPosition().toPoint() - drag_offset_);
        anchor_ = pos() + QPoint(notice_extra_width(), 0);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void run_bar(const std::shared_ptr<Application>& app) {
    ensure_qt_application();
    auto* bar = new FloatingBar(app);
    QEventLoop loop;
    QObject::connect(bar, &QObject::destroyed, &loop, &QEventLoop::quit);
    // Ended from outside: the bar closes like at a quit and the shutdown closes the session at this moment.
    on_outside_quit(bar, [bar, app] {
        app->stop_event.set();
        bar->tick_ui();
    });
    bar->start();
    bar->show();
    log()->info("フローティングバー起動");
    loop.exec();
    // The last punches and the records copy are delivered by the shutdown, which closes their lanes.
    log()->info("フローティングバー終了");
}

}  // namespace nordvella
