// The first-run sign-in window that links a new installation to the cloud service, and the step that writes the
// result into config.json.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "core/config/config.hpp"
#include "core/util/lanes.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace nordvella {

// A successful sign-in.
struct WizardResult {
    std::string token;
    std::string name;
    std::string user_id;   // as the service sent it (the configuration derives its own)
    std::string email;     // trimmed
    std::string api_base;  // the address used, without trailing "/"
};

// The part of the mail address before its first "@", dots turned into "_"; "staff" when that is empty.
std::string derive_user_id(const std::string& email);

class SetupWizard : public QWidget {
    Q_OBJECT
public:
    // The sign-in runs on `lane`, which outlives the window.
    SetupWizard(Lane& lane, const std::string& base_address);

    // Starts a sign-in with what is typed; on success the window closes, else the message line shows why.
    void submit();
    // Whether a sign-in is waiting for the service.
    bool signing_in() const { return signing_in_; }
    const std::optional<WizardResult>& result() const { return result_; }

    QLineEdit* mail_field() const { return mail_; }
    QLineEdit* password_field() const { return password_; }
    QLineEdit* server_field() const { return server_; }
    QLabel* message_line() const { return message_; }
    QPushButton* link_button() const { return button_; }

signals:
    // The window was closed, after a sign-in or without one.
    void finished();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void show_message(const QString& text, const char* colour);
    // The answer of a sign-in, back on the window's thread: a result, or the message to show.
    void signed_in(const std::optional<WizardResult>& result, const char* failure);

    Lane& lane_;
    std::string base_address_;
    QLineEdit* mail_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* server_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* button_ = nullptr;
    std::optional<WizardResult> result_;
    bool signing_in_ = false;
    bool closed_ = false;
};

// Shows the window until the user signs in or closes it; nothing when there is no display or no sign-in.
// An empty api_base offers the address from server.txt or the built-in one.
std::optional<WizardResult> run_setup_wizard(Lane& lane, const std::string& api_base = "");

using WizardRunner = std::function<std::optional<WizardResult>(const std::string& api_base)>;
// maybe_setup_wizard with another window (tests).
bool maybe_setup_wizard(Config& cfg, const WizardRunner& wizard);

}  // namespace nordvella
