#include "ui/setup_wizard.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include "core/config/brand.hpp"
#include "core/delivery/cloud_client.hpp"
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

SetupWizard::SetupWizard(Lane& lane, const std::string& base_address)
    : QWidget(nullptr), lane_(lane), base_address_(base_address) {
    const QString product = QString::fromStdString(product_name());
    setWindowTitle(product + QString::fromUtf8(" はじめての設定"));
    resize(380, 330);
    set_colours(this, QColor("#000000"), QColor(WHITE));

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto add_full = [col](QWidget* w, int above) {
        if (above) col->addSpacing(above);
        auto* row = new QHBoxLayout;
        row->setContentsMargins(SIDE, 0, SIDE, 0);
        row->addWidget(w);
        col->addLayout(row);
    };

    auto* title = new QLabel(QString::fromUtf8("🪑 ") + product);
    title->setFont(ui_font("Hiragino Kaku Gothic ProN", 18, true));
    set_colours(title, QColor("#2563eb"), QColor(WHITE));
    col->addSpacing(18);
    col->addWidget(title, 0, Qt::AlignHCenter);
    col->addSpacing(2);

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

    message_ = new QLabel;
    message_->setAlignment(Qt::AlignHCenter);
    set_colours(message_, QColor(RED), QColor(WHITE));
    col->addSpacing(6);
    col->addWidget(message_, 0, Qt::AlignHCenter);

    button_ = new QPushButton(QString::fromUtf8("この端末を連携する"));
    col->addSpacing(12);
    col->addWidget(button_, 0, Qt::AlignHCenter);
    col->addSpacing(12);
    col->addStretch(1);

    connect(button_, &QPushButton::clicked, this, &SetupWizard::submit);
    connect(password_, &QLineEdit::returnPressed, this, &SetupWizard::submit);
}

void SetupWizard::show_message(const QString& text, const char* colour) {
    message_->setText(text);
    set_colours(message_, QColor(colour), QColor(WHITE));
}

void SetupWizard::submit() {
    if (signing_in_) return;  // one sign-in at a time
    show_message(QString::fromUtf8("接続中..."), MUTED);
    std::string address = trim(server_->text().toStdString());
    if (address.empty()) address = base_address_;
    address = strip_trailing_slashes(address);
    const std::string email = trim(mail_->text().toStdString());
    signing_in_ = true;
    button_->setEnabled(false);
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
    signing_in_ = false;
    button_->setEnabled(true);
    if (closed_) return;  // closed while waiting: the answer no longer counts
    if (!result) {
        show_message(QString::fromUtf8(failure), RED);
        return;
    }
    result_ = result;
    close();
}

void SetupWizard::closeEvent(QCloseEvent* e) {
    e->accept();
    closed_ = true;
    emit finished();
}

std::optional<WizardResult> run_setup_wizard(Lane& lane, const std::string& api_base) {
    try {
        ensure_qt_application();
    } catch (const NotAvailable&) {
        return std::nullopt;
    }
    const std::string base = api_base.empty() ? resolve_default_api_base() : api_base;
    SetupWizard wizard(lane, base);
    QEventLoop loop;
    QObject::connect(&wizard, &SetupWizard::finished, &loop, &QEventLoop::quit);
    wizard.show();
    loop.exec();
    return wizard.result();
}

bool maybe_setup_wizard(Config& cfg, const WizardRunner& wizard) {
    const auto result = wizard(cfg.api_base);
    if (!result) return false;
    const std::string user_id = derive_user_id(result->email);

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
    // A field the organisation locked keeps its value: neither the file nor this run takes the sign-in's.
    const auto locked = locked_fields();
    const auto set = [&](const char* field, std::string& in_cfg, const std::string& value) {
        if (std::find(locked.begin(), locked.end(), field) != locked.end()) return;
        data[field] = value;
        in_cfg = value;
    };
    set("api_base", cfg.api_base, result->api_base);
    set("api_email", cfg.api_email, result->email);
    set("api_token", cfg.api_token, result->token);
    set("user_id", cfg.user_id, user_id);
    // Owner-only: the file now holds the device token.
    write_config_file(path.string(), data);
    get_logger("nordvella.app")->info("クラウド連携が完了しました: {} ({})", result->name, result->email);
    return true;
}

bool maybe_setup_wizard(Config& cfg, Lane& lane) {
    const bool linked =
        maybe_setup_wizard(cfg, [&lane](const std::string& api_base) { return run_setup_wizard(lane, api_base); });
    // The rest of the first setup (working hours, mail, start at login) follows the sign-in; the window shows while
    // the bar or the tray runs.
    if (linked) show_settings_window(lane);
    return linked;
}

}  // namespace nordvella
