#include "ui/autostart_action.hpp"

#include <QAction>
#include <QMenu>
#include <QSignalBlocker>

#include <algorithm>

#include "core/config/autostart.hpp"
#include "core/config/config.hpp"
#include "core/util/logging.hpp"

namespace nordvella {

QAction* add_autostart_action(QMenu* menu, const std::string& logger_name, const std::string& config_path) {
    if (!autostart_supported()) return nullptr;
    QAction* action = menu->addAction(QString::fromUtf8("ログイン時に起動"));
    action->setObjectName("autostart");
    action->setCheckable(true);
    auto show_state = [action] {
        const QSignalBlocker block(action);
        action->setChecked(autostart_enabled());
    };
    show_state();
    const auto locked = locked_fields();
    if (std::find(locked.begin(), locked.end(), "autostart") != locked.end()) {
        // The organisation decides; the entry follows its setting at every start.
        action->setEnabled(false);
        action->setToolTip(QString::fromUtf8("組織の設定で固定されています"));
        menu->setToolTipsVisible(true);
        return action;
    }
    QObject::connect(menu, &QMenu::aboutToShow, action, show_state);
    QObject::connect(action, &QAction::triggered, action, [show_state, logger_name, config_path](bool on) {
        try {
            toggle_autostart(on, config_path);
            get_logger(logger_name)->info("ログイン時に起動: {}", on ? "ON" : "OFF");
        } catch (const std::exception& e) {
            get_logger(logger_name)->warn("ログイン時の起動を変更できませんでした: {}", e.what());
        }
        show_state();
    });
    return action;
}

}  // namespace nordvella
