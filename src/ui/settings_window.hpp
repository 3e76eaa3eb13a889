// The settings window: the person's own settings in config.json without editing JSON, the connection test of the
// shared folder, and facts about this installation (version, folders, log).
#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/delivery/remote_check.hpp"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace nordvella {

class Lane;

// What the window reaches outside itself; tests replace these.
struct SettingsHooks {
    std::function<RemoteCheckResult(const std::string& remote, const std::string& dir)> check_remote;
    std::function<void(const std::string&)> open_file;
    // Makes the start-at-login entry follow the saved setting.
    std::function<void(const Config&)> apply_autostart;

    // Missing members are filled with the real ones.
    SettingsHooks with_defaults() const;
};

// The three ways the program runs, as the window offers them: cloud (a device token is set), a shared folder
// (practice mode off) and practice (practice mode on).
enum class RunMode { cloud, shared_folder, practice };
RunMode run_mode(const Config& cfg);

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    // Shows what the next start would load from `config_path` (the system file, the file, the environment).
    // The connection test runs on `lane`, which outlives the window.
    explicit SettingsWindow(Lane& lane, std::string config_path = "config.json", SettingsHooks hooks = {});
    ~SettingsWindow() override;

    // Checks every value; when all can be used, writes them into the file (owner-only, through a temporary file,
    // keeping every member the window does not show) and closes. Otherwise the message line names the fields.
    bool save();
    // Starts the connection test with the remote and folder as typed; the result line shows the answer.
    void start_connection_test();
    bool testing() const { return testing_; }

    // The editor of a field by its name (QLineEdit or QCheckBox); nullptr for a field the window does not show.
    QWidget* editor(const std::string& field) const;
    QComboBox* mode_box() const { return mode_; }
    QPushButton* test_button() const { return test_button_; }
    QLabel* test_result() const { return test_result_; }
    QLabel* message_line() const { return message_; }
    QPushButton* save_button() const { return save_button_; }
    QPushButton* open_log_button() const { return open_log_; }
    QLabel* info_value(const std::string& key) const;
    const std::vector<std::string>& locked() const { return locked_; }

signals:
    void saved();

private:
    void build();
    bool is_locked(const std::string& field) const;
    void show_message(const QString& text, const char* colour);
    void test_finished(const RemoteCheckResult& result);

    const std::string path_;
    const SettingsHooks hooks_;
    Config shown_;
    std::vector<std::string> locked_;
    std::map<std::string, QWidget*> editors_;
    std::map<std::string, QLabel*> info_;
    QComboBox* mode_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QLabel* test_result_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* open_log_ = nullptr;
    Lane& lane_;
    bool testing_ = false;
};

// Shows the one settings window of the program (raised when it is already open); the window deletes itself when
// closed. Returns it.
SettingsWindow* show_settings_window(Lane& lane, const SettingsHooks& hooks = {});

}  // namespace nordvella
