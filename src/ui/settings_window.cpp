#include "ui/settings_window.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/config/autostart.hpp"
#include "core/config/brand.hpp"
#include "core/delivery/last_upload.hpp"
#include "core/util/errors.hpp"
#include "core/util/jsonread.hpp"
#include "core/util/logging.hpp"
#include "core/util/opener.hpp"
#include "core/util/textutil.hpp"
#include "core/util/version.hpp"
#include "ui/background.hpp"
#include "ui/qt_app.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

Logger log() { return get_logger("nordvella.settings"); }

constexpr const char* RED = "#dc2626";
constexpr const char* GREEN = "#15803d";
constexpr const char* MUTED = "#6b7280";
constexpr const char* LOCKED_TIP = "組織の設定で固定されています";

enum class Kind { text, whole, flag, secret };

struct FieldSpec {
    const char* field;
    const char* label;  // beside the editor
    const char* name;   // in messages, with the field's key
    Kind kind;
};

const FieldSpec USER_FIELDS[] = {
    {"user_id", "ユーザーID", "ユーザーID", Kind::text},
};
const FieldSpec FOLDER_FIELDS[] = {
    {"drive_remote", "リモート名（rclone）", "リモート名", Kind::text},
    {"drive_dir", "共有フォルダ", "共有フォルダ", Kind::text},
};
const FieldSpec CAPTURE_FIELDS[] = {
    {"work_start", "始業時刻（HH:MM）", "始業時刻", Kind::text},
    {"work_end", "終業時刻（HH:MM）", "終業時刻", Kind::text},
    {"capture_interval_sec", "撮影間隔（秒）", "撮影間隔", Kind::whole},
    {"capture_jitter_sec", "撮影間隔のゆらぎ（秒）", "撮影間隔のゆらぎ", Kind::whole},
    {"blur_enabled", "画像をぼかす", "画像をぼかす", Kind::flag},
    {"blur_strength", "ぼかしの強さ", "ぼかしの強さ", Kind::whole},
    {"idle_prompt_min", "無操作の確認（分、0で確認しない）", "無操作の確認", Kind::whole},
    {"away_on_lock", "画面ロックで退席にする", "画面ロックで退席にする", Kind::flag},
    {"auto_leave_at_work_end", "終業時刻に自動で退席にする", "終業時刻に自動で退席にする", Kind::flag},
};
const FieldSpec MAIL_FIELDS[] = {
    {"alert_enabled", "アラートを使う", "アラートを使う", Kind::flag},
    {"alert_email", "通知先メールアドレス", "通知先メールアドレス", Kind::text},
    {"smtp_host", "SMTPサーバー", "SMTPサーバー", Kind::text},
    {"smtp_port", "SMTPポート", "SMTPポート", Kind::whole},
    {"smtp_user", "SMTPユーザー", "SMTPユーザー", Kind::text},
    {"smtp_pass", "SMTPパスワード", "SMTPパスワード", Kind::secret},
};
const FieldSpec START_FIELDS[] = {
    {"autostart", "ログイン時に起動", "ログイン時に起動", Kind::flag},
};

template <class Fn>
void for_each_spec(Fn fn) {
    for (const auto& s : USER_FIELDS) fn(s);
    for (const auto& s : FOLDER_FIELDS) fn(s);
    for (const auto& s : CAPTURE_FIELDS) fn(s);
    for (const auto& s : MAIL_FIELDS) fn(s);
    for (const auto& s : START_FIELDS) fn(s);
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

const char* const MODE_TEXTS[] = {"クラウド", "共有フォルダ", "練習（この端末内のみ）"};

std::string log_file_path() { return path_text(fs::absolute(fs::path("data") / "logs" / "nordvella.log")); }

}  // namespace

SettingsHooks SettingsHooks::with_defaults() const {
    SettingsHooks h = *this;
    if (!h.check_remote)
        h.check_remote = [](const std::string& remote, const std::string& dir) {
            return nordvella::check_remote(remote, dir);
        };
    if (!h.open_file) h.open_file = [](const std::string& p) { open_path(p); };
    if (!h.apply_autostart) h.apply_autostart = [](const Config& c) { apply_autostart_setting(c); };
    return h;
}

RunMode run_mode(const Config& cfg) {
    if (!cfg.api_token.empty()) return RunMode::cloud;
    return cfg.dry_run ? RunMode::practice : RunMode::shared_folder;
}

SettingsWindow::SettingsWindow(Lane& lane, std::string config_path, SettingsHooks hooks)
    : QWidget(nullptr),
      path_(std::move(config_path)),
      hooks_(hooks.with_defaults()),
      shown_(load_config(path_)),
      locked_(locked_fields()),
      lane_(lane) {
    build();
}

SettingsWindow::~SettingsWindow() = default;

bool SettingsWindow::is_locked(const std::string& field) const {
    return std::find(locked_.begin(), locked_.end(), field) != locked_.end();
}

QWidget* SettingsWindow::editor(const std::string& field) const {
    const auto it = editors_.find(field);
    return it == editors_.end() ? nullptr : it->second;
}

QLabel* SettingsWindow::info_value(const std::string& key) const {
    const auto it = info_.find(key);
    return it == info_.end() ? nullptr : it->second;
}

void SettingsWindow::build() {
    setWindowTitle(qs(product_name()) + QString::fromUtf8(" 設定"));
    resize(520, 680);
    const nlohmann::json values = config_to_map(shown_);

    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    auto* page = new QWidget;
    auto* col = new QVBoxLayout(page);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    auto add_group = [&](const char* title, const auto& specs) {
        auto* box = new QGroupBox(QString::fromUtf8(title));
        auto* form = new QFormLayout(box);
        for (const FieldSpec& s : specs) {
            const bool locked = is_locked(s.field);
            const nlohmann::json& v = values.at(s.field);
            QWidget* w = nullptr;
            if (s.kind == Kind::flag) {
                auto* c = new QCheckBox;
                c->setChecked(v.get<bool>());
                w = c;
            } else {
                auto* e = new QLineEdit;
                e->setText(qs(v.is_string() ? v.get<std::string>() : v.dump()));
                if (s.kind == Kind::secret) {
                    e->setEchoMode(QLineEdit::Password);
                    e->setStyleSheet("QLineEdit { lineedit-password-character: 42; }");  // "*" for every character
                }
                w = e;
            }
            w->setObjectName(s.field);
            QString label = QString::fromUtf8(s.label);
            if (locked) {
                w->setEnabled(false);
                w->setToolTip(QString::fromUtf8(LOCKED_TIP));
                label += QString::fromUtf8(" 🔒");
            }
            editors_[s.field] = w;
            form->addRow(label, w);
        }
        col->addWidget(box);
        return form;
    };

    QFormLayout* basic = add_group("基本", USER_FIELDS);
    mode_ = new QComboBox;
    mode_->setObjectName("mode");
    for (const char* t : MODE_TEXTS) mode_->addItem(QString::fromUtf8(t));
    const RunMode mode = run_mode(shown_);
    mode_->setCurrentIndex(static_cast<int>(mode));
    // Cloud mode starts from the sign-in; without a device token it cannot be chosen here.
    if (mode != RunMode::cloud)
        if (auto* model = qobject_cast<QStandardItemModel*>(mode_->model())) model->item(0)->setEnabled(false);
    const bool mode_locked = is_locked("dry_run") || (mode == RunMode::cloud && is_locked("api_token"));
    QString mode_label = QString::fromUtf8("動作モード");
    if (mode_locked) {
        mode_->setEnabled(false);
        mode_->setToolTip(QString::fromUtf8(LOCKED_TIP));
        mode_label += QString::fromUtf8(" 🔒");
    }
    basic->addRow(mode_label, mode_);

    QFormLayout* folder = add_group("共有フォルダ（rclone）", FOLDER_FIELDS);
    test_button_ = new QPushButton(QString::fromUtf8("接続テスト"));
    test_button_->setObjectName("connection-test");
    test_result_ = new QLabel;
    test_result_->setObjectName("connection-result");
    test_result_->setWordWrap(true);
    folder->addRow(test_button_, test_result_);
    connect(test_button_, &QPushButton::clicked, this, &SettingsWindow::start_connection_test);

    add_group("撮影", CAPTURE_FIELDS);
    add_group("アラートメール", MAIL_FIELDS);
    add_group("起動", START_FIELDS);
    if (!autostart_supported() && !is_locked("autostart")) {
        editors_["autostart"]->setEnabled(false);
        editors_["autostart"]->setToolTip(QString::fromUtf8("この環境では使えません"));
    }

    auto* info_box = new QGroupBox(QString::fromUtf8("情報"));
    auto* info = new QFormLayout(info_box);
    auto add_info = [&](const char* key, const char* label, const std::string& text) {
        auto* l = new QLabel(qs(text));
        l->setObjectName(key);
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
        l->setWordWrap(true);
        info_[key] = l;
        info->addRow(QString::fromUtf8(label), l);
        return l;
    };
    add_info("version", "バージョン", APP_VERSION);
    add_info("data_dir", "データフォルダ", path_text(fs::current_path()));
    const std::string log_path = log_file_path();
    add_info("log_file", "ログファイル", log_path);
    open_log_ = new QPushButton(QString::fromUtf8("ログを開く"));
    open_log_->setObjectName("open-log");
    info->addRow(QString(), open_log_);
    connect(open_log_, &QPushButton::clicked, this, [this, log_path] { hooks_.open_file(log_path); });
    add_info("last_upload", "最後のアップロード成功", last_upload_time().value_or("不明"));
    add_info(
        "locked", "組織で固定された項目", locked_.empty() ? std::string("なし") : [&] {
            std::string t;
            for (const auto& f : locked_) t += (t.empty() ? "" : ", ") + f;
            return t;
        }());
    col->addWidget(info_box);
    col->addStretch(1);

    auto* note = new QLabel(QString::fromUtf8(
        "変更は次回の起動から有効になります（「ログイン時に起動」は保存するとすぐに反映されます）。"));
    note->setWordWrap(true);
    set_colours(note, QColor(MUTED));
    outer->addWidget(note);
    message_ = new QLabel;
    message_->setObjectName("message");
    message_->setWordWrap(true);
    set_colours(message_, QColor(RED));
    outer->addWidget(message_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close_button = new QPushButton(QString::fromUtf8("閉じる"));
    save_button_ = new QPushButton(QString::fromUtf8("保存"));
    save_button_->setObjectName("save");
    save_button_->setDefault(true);
    buttons->addWidget(close_button);
    buttons->addWidget(save_button_);
    outer->addLayout(buttons);
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
}

void SettingsWindow::show_message(const QString& text, const char* colour) {
    message_->setText(text);
    set_colours(message_, QColor(colour));
}

bool SettingsWindow::save() {
    Config next = shown_;
    std::vector<std::string> problems;
    std::vector<std::string> edited;  // the fields the window may set; only those the person changed are written
    for_each_spec([&](const FieldSpec& s) {
        if (is_locked(s.field)) return;
        QWidget* w = editors_.at(s.field);
        nlohmann::json value;
        if (s.kind == Kind::flag) value = static_cast<QCheckBox*>(w)->isChecked();
        else value = static_cast<QLineEdit*>(w)->text().toStdString();
        try {
            set_config_field(next, s.field, value);
            edited.emplace_back(s.field);
        } catch (const ConversionError&) {
            problems.push_back(fmt::format("{}（{}）は整数で入力してください", s.name, s.field));
        }
    });
    if (mode_->isEnabled()) {
        const auto mode = static_cast<RunMode>(mode_->currentIndex());
        if (mode != RunMode::cloud) {
            next.dry_run = mode == RunMode::practice;
            edited.emplace_back("dry_run");
            if (!next.api_token.empty()) {
                // Leaving cloud mode forgets the device token; a new sign-in links the device again.
                next.api_token.clear();
                edited.emplace_back("api_token");
            }
        }
    }
    if (problems.empty()) problems = check_config(next);
    if (!problems.empty()) {
        std::string text;
        for (const auto& p : problems) text += (text.empty() ? "" : "\n") + p;
        show_message(qs(text), RED);
        return false;
    }

    nlohmann::ordered_json data;
    std::error_code ec;
    if (fs::exists(path_, ec)) {
        try {
            data = parse_outside_json<nlohmann::ordered_json>(read_file(path_));
        } catch (const std::exception&) {
            data = nullptr;
        }
        if (!data.is_object()) {
            // Never replace a file the person may still want to mend by hand.
            show_message(qs(fmt::format("{} を JSON として読めないため保存しません。ファイルを直してください", path_)),
                         RED);
            return false;
        }
    } else {
        data = nlohmann::ordered_json::object();
    }
    // Only what the person changed here goes into the file. A value shown unchanged may come from the environment
    // (a password kept out of files) or from the organisation's file (a later change there must still reach this
    // person), so it stays where it came from.
    const nlohmann::ordered_json shown_map = config_to_map(shown_);
    const nlohmann::ordered_json next_map = config_to_map(next);
    for (const auto& f : edited)
        if (next_map.at(f) != shown_map.at(f)) data[f] = next_map.at(f);
    try {
        write_config_file(path_, data);
    } catch (const std::exception& e) {
        log()->error("設定を保存できませんでした: {}", e.what());
        show_message(qs(fmt::format("設定を保存できませんでした: {}", e.what())), RED);
        return false;
    }
    log()->info("設定を保存しました: {}", path_);
    if (!is_locked("autostart")) hooks_.apply_autostart(next);
    shown_ = next;
    show_message(QString::fromUtf8("保存しました。次回の起動から有効になります"), GREEN);
    emit saved();
    close();
    return true;
}

void SettingsWindow::start_connection_test() {
    if (testing_) return;
    const std::string remote = trim(static_cast<QLineEdit*>(editors_.at("drive_remote"))->text().toStdString());
    const std::string dir = static_cast<QLineEdit*>(editors_.at("drive_dir"))->text().toStdString();
    testing_ = true;
    test_button_->setEnabled(false);
    test_result_->setText(QString::fromUtf8("接続テスト中..."));
    set_colours(test_result_, QColor(MUTED));
    // rclone runs beside the window, which stays usable while the remote answers (or does not).
    lane_.post([guard = QPointer<QObject>(this), check = hooks_.check_remote, remote, dir] {
        RemoteCheckResult result;
        try {
            result = check(remote, dir);
        } catch (const std::exception& e) {
            result = {false, std::string("接続テスト失敗: ") + e.what()};
        }
        deliver_to_ui(guard, [guard, result] { static_cast<SettingsWindow*>(guard.data())->test_finished(result); });
    });
}

void SettingsWindow::test_finished(const RemoteCheckResult& result) {
    testing_ = false;
    test_button_->setEnabled(true);
    test_result_->setText(qs(result.message));
    set_colours(test_result_, QColor(result.ok ? GREEN : RED));
}

SettingsWindow* show_settings_window(Lane& lane, const SettingsHooks& hooks) {
    static QPointer<SettingsWindow> open;
    if (!open) {
        open = new SettingsWindow(lane, "config.json", hooks);
        open->setAttribute(Qt::WA_DeleteOnClose);
    }
    open->show();
    open->raise();
    open->activateWindow();
    return open.data();
}

}  // namespace nordvella
