// The first-start window: sign in to the cloud service, or use a shared folder (with a test write), or decide later;
// and the step that writes the choice into config.json.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/config/config.hpp"
#include "core/util/lanes.hpp"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace nordvella {

// A successful sign-in.
struct WizardResult {
    std::string token;
    std::string name;
    std::string user_id;   // as the service sent it (the configuration derives its own)
    std::string email;     // trimmed
    std::string api_base;  // the address used, without trailing "/"
};

// The shared folder chosen in the window, after its test write went through.
struct SharedFolderSetup {
    std::string user_id;  // trimmed, as typed
    std::string remote;   // rclone remote name
    std::string dir;      // folder on that remote
};

// 「あとで」: nothing set up, and the window is not offered again.
struct SetupLater {};

// What the window ended with; nothing when it was closed without a choice (offered again at the next start).
using SetupChoice = std::variant<std::monostate, WizardResult, SharedFolderSetup, SetupLater>;

// The part of the mail address before its first "@", dots turned into "_"; "staff" when that is empty.
std::string derive_user_id(const std::string& email);

class SetupWizard : public QWidget {
    Q_OBJECT
public:
    // The sign-in and the test write run on `lane`, which outlives the window. The shared-folder fields start from
    // `current` (its remote and folder; the user id only when the organisation set it); fields the organisation
    // locked cannot be edited.
    SetupWizard(Lane& lane, const std::string& base_address, const Config& current = Config());

    // Starts a sign-in with what is typed; on success the window closes, else the message line shows why. An empty
    // field is refused at once, naming it.
    void submit();
    // Switches to the shared-folder fields (true) or back to the sign-in (false).
    void show_shared_folder(bool shared);
    // Checks the shared-folder fields (an empty or refused one is named at once, before any rclone) and starts the
    // test write; when it goes through the window closes with the choice, else the message line shows why.
    void submit_shared_folder();
    // Closes the window with 「あとで」.
    void later();
    // Whether a sign-in or a test write is waiting for its answer.
    bool signing_in() const { return signing_in_; }
    // The sign-in, if that was the choice.
    std::optional<WizardResult> result() const;
    const SetupChoice& choice() const { return choice_; }

    QLineEdit* mail_field() const { return mail_; }
    QLineEdit* password_field() const { return password_; }
    QLineEdit* server_field() const { return server_; }
    QLabel* message_line() const { return message_; }
    QPushButton* link_button() const { return button_; }
    QPushButton* shared_folder_button() const { return shared_button_; }
    QPushButton* later_button() const { return later_button_; }
    QLineEdit* user_field() const { return user_; }
    QLineEdit* remote_field() const { return remote_; }
    QLineEdit* folder_field() const { return folder_; }
    QPushButton* test_write_button() const { return test_button_; }
    QPushButton* back_button() const { return back_button_; }
    // Whether the shared-folder fields are the ones shown.
    bool shared_folder_shown() const;

signals:
    // The window was closed, after a sign-in or without one.
    void finished();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QWidget* build_sign_in_page();
    QWidget* build_shared_folder_page(const Config& current);
    void show_message(const QString& text, const char* colour);
    void set_waiting(bool waiting);
    // The answer of a sign-in, back on the window's thread: a result, or the message to show.
    void signed_in(const std::optional<WizardResult>& result, const char* failure);
    // The answer of a test write, back on the window's thread.
    void tested(const SharedFolderSetup& setup, bool ok, const std::string& message);

    Lane& lane_;
    std::string base_address_;
    QStackedLayout* pages_ = nullptr;
    QLineEdit* mail_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* server_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* button_ = nullptr;
    QPushButton* shared_button_ = nullptr;
    QPushButton* later_button_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLineEdit* remote_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QPushButton* test_button_ = nullptr;
    QPushButton* back_button_ = nullptr;
    SetupChoice choice_;
    bool signing_in_ = false;
    bool closed_ = false;
};

// Shows the window until the person makes a choice or closes it; nothing when there is no display. An empty api_base
// offers the address from server.txt or the built-in one; `current` fills the shared-folder fields.
SetupChoice run_setup_wizard(Lane& lane, const std::string& api_base = "", const Config& current = Config());

using WizardRunner = std::function<SetupChoice(const std::string& api_base)>;
// maybe_setup_wizard with another window (tests). Writes the choice into config.json (owner-only, the old file kept
// as config.json.bak) and into `cfg`: the sign-in's token, the shared folder (practice mode off), or that the window
// is not offered again. True when the program is now set up (cloud or shared folder).
bool maybe_setup_wizard(Config& cfg, const WizardRunner& wizard);

}  // namespace nordvella
