// The menus' checkable item 「ログイン時に起動」 (tray and bar).
#pragma once

#include <string>

class QAction;
class QMenu;

namespace nordvella {

// Adds the item to `menu` (nothing where the system has no autostart entries). Its check mark shows whether the
// entry is there each time the menu opens; toggling writes or removes the entry and keeps the choice in the user's
// `config_path`. Failures are logged under `logger_name` and leave the mark as the entry is.
QAction* add_autostart_action(QMenu* menu, const std::string& logger_name,
                              const std::string& config_path = "config.json");

}  // namespace nordvella
