#include "ui/setup_wizard.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "core/config/brand.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/delivery/remote_check.hpp"
#include "core/util/errors.hpp"
#include "core/util/jsonread.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "ui/background.hpp"
#include "ui/qt_app.hpp"
#include "ui/settings_window.hpp"
#include "ui/ui.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

constexpr const char* WHITE = "#ffffff";
constexpr const char* MUTED = "#6b7280";
constexpr const char* RED = "#dc2626";
constexpr int SIDE = 40;

// A reply member as text (the service sends text; anything else is kept in its JSON form).
std::string member_text(const nlohmann::json& reply, const char* key) {
    const auto& v = reply.at(key);
    return v.is_string() ? v.get<std::string>() : v.dump();
}

QLabel* field_label(const char* text, const char* colour) {
    auto* l = new QLabel(QString::fromUtf8(text));
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_colours(l, QColor(colour), QColor(WHITE));
    return l;
}

QLineEdit* entry() {
    auto* e = new QLineEdit;
    const QFontMetrics fm(e->font());
    e->setMinimumWidth(fm.horizontalAdvance(QLatin1Char('0')) * 32);
    return e;
}

}  // namespace

std::string derive_user_id(const std::string& email) {
    std::string local = email.substr(0, email.find('@'));
    for (char& c : local)
        if (c == '.') c = '_';
    return local.empty() ? "staff" : local;
}

SetupWizard::SetupWizard(Lane& lane, const std::string& base_address, const Config& current)
    : QWidget(nullptr), lane_(lane), base_address_(base_address) {
    const QString product = QString::fromStdString(product_name());
    setWindowTitle(product + QString::fromUtf8(" はじめての設定"));
    resize(400, 440);
    set_colours(this, QColor("#000000"), QColor(WHITE));

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);

    auto* title = new QLabel(QString::fromUtf8("🪑 ") + product);
    title->setFont(ui_font("Hiragino Kaku Gothic ProN", 18, true));
    set_colours(title, QColor("#2563eb"), QColor(WHITE));
    col->addSpacing(18);
    col->addWidget(title, 0, Qt::AlignHCenter);
    col->addSpacing(2);

    pages_ = new QStackedLayout;
    pages_->addWidget(build_sign_in_page());
    pages_->addWidget(build_shared_folder_page(current));
    col->addLayout(pages_);

    message_ = new QLabel;
    message_->setAlignment(Qt::AlignHCenter);
    message_->setWordWrap(true);
    set_colours(message_, QColor(RED), QColor(WHITE));
    auto* message_row = new QHBoxLayout;
    message_row->setContentsMargins(SIDE, 0, SIDE, 0);
    message_row->addWidget(message_);
    col->addSpacing(6);
    col->addLayout(message_row);

    later_button_ = new QPushButton(QString::fromUtf8("あとで"));
    later_button_->setToolTip(QString::fromUtf8(
        "今は設定せずに練習モードで始めます。次回からこの画面は出ません（⚙ 設定からいつでも設定できます）"));
    col->addSpacing(10);
    col->addWidget(later_button_, 0, Qt::AlignHCenter);
    col->addSpacing(12);
    col->addStretch(1);

    connect(button_, &QPushButton::clicked, this, &SetupWizard::submit);
    connect(password_, &QLineEdit::returnPressed, this, &SetupWizard::submit);
    connect(shared_button_, &QPushButton::clicked, this, [this] { show_shared_folder(true); });
    connect(back_button_, &QPushButton::clicked, this, [this] { show_shared_folder(false); });
    connect(test_button_, &QPushButton::clicked, this, &SetupWizard::submit_shared_folder);
    connect(later_button_, &QPushButton::clicked, this, &SetupWizard::later);
}

namespace {

// A widget across the page's width less its side margins, `above` pixels below the one before.
void add_full_width(QVBoxLayout* col, QWidget* w, int above) {
    if (above) col->addSpacing(above);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(SIDE, 0, SIDE, 0);
    row->addWidget(w);
    col->addLayout(row);
}

}  // namespace

QWidget* SetupWizard::build_sign_in_page() {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    const auto add_full = [col](QWidget* w, int above) { add_full_width(col, w, above); };
    const QString product = QString::fromStdString(product_name());
    auto* instruction =
        new QLabel(product + QString::fromUtf8(" のログインに使うメールアドレスと\nパスワードを入力してください"));
    instruction->setAlignment(Qt::AlignHCenter);
    set_colours(instruction, QColor(MUTED), QColor(WHITE));
    col->addWidget(instruction, 0, Qt::AlignHCenter);
    col->addSpacing(10);

    add_full(field_label("メールアドレス", "#000000"), 0);
    mail_ = entry();
    add_full(mail_, 0);
    add_full(field_label("パスワード", "#000000"), 8);
    password_ = entry();
    password_->setEchoMode(QLineEdit::Password);
    password_->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");  // "*" for every character
    add_full(password_, 0);
    add_full(field_label("サーバーURL(通常はこのままでOK)", MUTED), 8);
    server_ = entry();
    server_->setText(QString::fromStdString(base_address_));
    add_full(server_, 0);

    button_ = new QPushButton(QString::fromUtf8("この端末を連携する"));
    col->addSpacing(12);
    col->addWidget(button_, 0, Qt::AlignHCenter);
    shared_button_ = new QPushButton(QString::fromUtf8("共有フォルダで使う"));
    shared_button_->setToolTip(QString::fromUtf8("クラウドを使わず、チームの共有フォルダ（rclone）に記録を送ります"));
    col->addSpacing(8);
    col->addWidget(shared_button_, 0, Qt::AlignHCenter);
    return page;
}

QWidget* SetupWizard::build_shared_folder_page(const Config& current) {
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    const auto add_full = [col](QWidget* w, int above) { add_full_width(col, w, above); };
    auto* instruction =
        new QLabel(QString::fromUtf8("管理者から伝えられたユーザーIDと\n共有フォルダを入力してください"));
    instruction->setAlignment(Qt::AlignHCenter);
    set_colours(instruction, QColor(MUTED), QColor(WHITE));
    col->addWidget(instruction, 0, Qt::AlignHCenter);
    col->addSpacing(10);

    const auto locked = locked_fields();
    const auto is_locked = [&locked](const char* field) {
        return std::find(locked.begin(), locked.end(), field) != locked.end();
    };
    // A field the organisation fixed shows its value and cannot be changed here.
    const auto fixed_by_organisation = [](QLineEdit* e) {
        e->setReadOnly(true);
        e->setToolTip(QString::fromUtf8("組織の設定で固定されています"));
    };
    add_full(field_label("ユーザーID", "#000000"), 0);
    user_ = entry();
    user_->setPlaceholderText(QString::fromUtf8("例: yamada_taro"));
    // The built-in id would be everyone's: only an id the organisation set is filled in.
    if (is_locked("user_id")) {
        user_->setText(QString::fromStdString(current.user_id));
        fixed_by_organisation(user_);
    }
    add_full(user_, 0);
    add_full(field_label("rclone のリモート名", "#000000"), 8);
    remote_ = entry();
    remote_->setPlaceholderText(QString::fromUtf8("例: team"));
    remote_->setText(QString::fromStdString(current.drive_remote));
    if (is_locked("drive_remote")) fixed_by_organisation(remote_);
    add_full(remote_, 0);
    add_full(field_label("フォルダ", "#000000"), 8);
    folder_ = entry();
    folder_->setText(QString::fromStdString(current.drive_dir));
    if (is_locked("drive_dir")) fixed_by_organisation(folder_);
    add_full(folder_, 0);

    test_button_ = new QPushButton(QString::fromUtf8("書き込みテストをして使う"));
    test_button_->setToolTip(
        QString::fromUtf8("共有フォルダに小さなファイルを書いて消し、使えることを確かめてから保存します"));
    col->addSpacing(12);
    col->addWidget(test_button_, 0, Qt::AlignHCenter);
    back_button_ = new QPushButton(QString::fromUtf8("クラウドにログインする"));
    col->addSpacing(8);
    col->addWidget(back_button_, 0, Qt::AlignHCenter);
    connect(folder_, &QLineEdit::returnPressed, this, &SetupWizard::submit_shared_folder);
    return page;
}

std::optional<WizardResult> SetupWizard::result() const {
    if (const auto* r = std::get_if<WizardResult>(&choice_)) return *r;
    return std::nullopt;
}

bool SetupWizard::shared_folder_shown() const { return pages_->currentIndex() == 1; }

void SetupWizard::show_shared_folder(bool shared) {
    if (signing_in_) return;  // the page of a running request stays
    pages_->setCurrentIndex(shared ? 1 : 0);
    show_message(QString(), RED);
}

void SetupWizard::show_message(const QString& text, const char* colour) {
    message_->setText(text);
    set_colours(message_, QColor(colour), QColor(WHITE));
}

void SetupWizard::set_waiting(bool waiting) {
    signing_in_ = waiting;
    for (QPushButton* b : {button_, shared_button_, test_button_, back_button_}) b->setEnabled(!waiting);
}

void SetupWizard::submit() {
    if (signing_in_) return;  // one sign-in at a time
    std::string address = trim(server_->text().toStdString());
    if (address.empty()) address = base_address_;
    address = strip_trailing_slashes(address);
    const std::string email = trim(mail_->text().toStdString());
    // Nothing to send: said at once, naming what is missing, instead of asking the service.
    if (email.empty()) return show_message(QString::fromUtf8("メールアドレスを入力してください"), RED);
    if (password_->text().isEmpty()) return show_message(QString::fromUtf8("パスワードを入力してください"), RED);
    show_message(QString::fromUtf8("接続中..."), MUTED);
    set_waiting(true);
    // The request runs beside the window, which stays responsive (and closable) while the service answers.
    lane_.post([guard = QPointer<QObject>(this), email, password = password_->text().toStdString(), address] {
        std::optional<WizardResult> result;
        const char* failure = nullptr;
        try {
            const nlohmann::json reply = CloudClient::login(email, password, address);
            if (!reply.is_object() || !reply.contains("token") || !reply.contains("name") || !reply.contains("user_id"))
                throw Error("sign-in reply without token, name or user_id");
            result = WizardResult{member_text(reply, "token"), member_text(reply, "name"),
                                  member_text(reply, "user_id"), email, address};
        } catch (const HttpError& e) {
            failure = e.status == 401 ? "メールアドレスまたはパスワードが違います"
                                      : "接続できません。ネットワークを確認してください";
        } catch (...) {
            failure = "接続できません。ネットワークを確認してください";
        }
        deliver_to_ui(guard, [guard, result = std::move(result), failure] {
            static_cast<SetupWizard*>(guard.data())->signed_in(result, failure);
        });
    });
}

void SetupWizard::signed_in(const std::optional<WizardResult>& result, const char* failure) {
    set_waiting(false);
    if (closed_) return;  // closed while waiting: the answer no longer counts
    if (!result) {
        show_message(QString::fromUtf8(failure), RED);
        return;
    }
    choice_ = *result;
    close();
}

void SetupWizard::submit_shared_folder() {
    if (signing_in_) return;  // one test at a time
    SharedFolderSetup setup{trim(user_->text().toStdString()), trim(remote_->text().toStdString()),
                            trim(folder_->text().toStdString())};
    // The configuration's own rules, before any rclone runs; the message names the field.
    Config trial;
    trial.user_id = setup.user_id;
    trial.drive_remote = setup.remote;
    trial.drive_dir = setup.dir;
    std::optional<std::string> refused = check_field("user_id", trial);
    if (!refused && setup.remote.empty()) refused = "リモート名（drive_remote）を入力してください";
    if (!refused) refused = check_field("drive_remote", trial);
    if (!refused) refused = check_field("drive_dir", trial);
    if (refused) return show_message(QString::fromStdString(*refused), RED);

    show_message(QString::fromUtf8("書き込みテスト中..."), MUTED);
    set_waiting(true);
    const bool posted = run_then_callback(
        lane_, this, [setup] { return check_remote(setup.remote, setup.dir); },
        [this, setup](RemoteCheckResult r) { tested(setup, r.ok, r.message); });
    if (!posted) {
        set_waiting(false);
        show_message(QString::fromUtf8("終了処理中のため書き込みテストができません"), RED);
    }
}

void SetupWizard::tested(const SharedFolderSetup& setup, bool ok, const std::string& message) {
    set_waiting(false);
    if (closed_) return;  // closed while waiting: the answer no longer counts
    if (!ok) {
        show_message(QString::fromStdString(message), RED);
        return;
    }
    choice_ = setup;
    close();
}

void SetupWizard::later() {
    if (signing_in_) return;
    choice_ = SetupLater{};
    close();
}

void SetupWizard::closeEvent(QCloseEvent* e) {
    e->accept();
    closed_ = true;
    emit finished();
}

SetupChoice run_setup_wizard(Lane& lane, const std::string& api_base, const Config& current) {
    try {
        ensure_qt_application();
    } catch (const NotAvailable&) {
        return {};
    }
    const std::string base = api_base.empty() ? resolve_default_api_base() : api_base;
    SetupWizard wizard(lane, base, current);
    QEventLoop loop;
    QObject::connect(&wizard, &SetupWizard::finished, &loop, &QEventLoop::quit);
    wizard.show();
    loop.exec();
    return wizard.choice();
}

bool maybe_setup_wizard(Config& cfg, const WizardRunner& wizard) {
    const SetupChoice choice = wizard(cfg.api_base);
    if (std::holds_alternative<std::monostate>(choice)) return false;

    const fs::path path("config.json");
    nlohmann::ordered_json data;
    if (fs::exists(path)) {
        try {
            fs::copy_file(path, "config.json.bak", fs::copy_options::overwrite_existing);
            fs::last_write_time("config.json.bak", fs::last_write_time(path));
        } catch (const std::exception& e) {
            // The settings in the file are still worth keeping without a backup.
            get_logger("nordvella.app")->warn("config.json.bak を作成できませんでした: {}", e.what());
        }
        try {
            data = parse_outside_json<nlohmann::ordered_json>(read_file(path.string()));
        } catch (...) {
            data = nlohmann::ordered_json::object();
        }
        if (!data.is_object()) throw Error("config.json の内容が JSON オブジェクトではありません");
    } else {
        data = system_default_config_map();
    }
    // A field the organisation locked keeps its value: neither the file nor this run takes the window's.
    const auto locked = locked_fields();
    const auto set = [&](const char* field, auto& in_cfg, const auto& value) {
        if (std::find(locked.begin(), locked.end(), field) != locked.end()) return;
        data[field] = value;
        in_cfg = value;
    };
    const auto log = get_logger("nordvella.app");
    if (const auto* signed_in = std::get_if<WizardResult>(&choice)) {
        set("api_base", cfg.api_base, signed_in->api_base);
        set("api_email", cfg.api_email, signed_in->email);
        set("api_token", cfg.api_token, signed_in->token);
        set("user_id", cfg.user_id, derive_user_id(signed_in->email));
        // Owner-only: the file now holds the device token.
        write_config_file(path.string(), data);
        log->info("クラウド連携が完了しました: {} ({})", signed_in->name, signed_in->email);
        return true;
    }
    if (const auto* shared = std::get_if<SharedFolderSetup>(&choice)) {
        set("user_id", cfg.user_id, shared->user_id);
        set("drive_remote", cfg.drive_remote, shared->remote);
        set("drive_dir", cfg.drive_dir, shared->dir);
        // Out of practice mode: the shots and the records copy go to the folder just tested.
        set("dry_run", cfg.dry_run, false);
        write_config_file(path.string(), data);
        log->info("共有フォルダで使う設定にしました: {}:{} (ユーザーID {})", shared->remote, shared->dir,
                  shared->user_id);
        return true;
    }
    set("setup_window", cfg.setup_window, false);
    write_config_file(path.string(), data);
    log->info("はじめての設定をあとにしました(次回から設定画面は出ません。⚙ 設定からいつでも設定できます)");
    return false;
}

bool maybe_setup_wizard(Config& cfg, Lane& lane) {
    const bool linked = maybe_setup_wizard(
        cfg, [&lane, &cfg](const std::string& api_base) { return run_setup_wizard(lane, api_base, cfg); });
    // The rest of the first setup (working hours, mail, start at login) follows the sign-in; the window shows while
    // the bar or the tray runs.
    if (linked) show_settings_window(lane);
    return linked;
}

}  // namespace nordvella
