// The tray icon: a green or grey circle with a menu to seat, leave, open the own dashboard, the manual and the
// settings, and quit.
#pragma once

#include <QImage>
#include <functional>
#include <memory>
#include <string>

#include "core/config/config.hpp"
#include "session/application.hpp"

class QMenu;
class QSystemTrayIcon;

namespace nordvella {

// The running icon, reached by the menu's handlers; empty until run_tray has created it.
struct TrayIconHolder {
    QSystemTrayIcon* icon = nullptr;
    std::function<void()> stop;  // ends run_tray
};

// What the menu reaches outside the records; tests replace these.
struct TrayHooks {
    std::function<void(const std::string&)> open_path;
    std::function<std::string()> open_manual;
    std::function<void()> open_settings;  // the settings window

    // Missing members are filled with the real ones.
    // `work`: the lane of the settings window's connection test.
    TrayHooks with_defaults(Lane& work) const;
};

inline constexpr int TRAY_ICON_SIZE = 64;

// A transparent 64 x 64 image with a filled circle, green when seated, grey when away.
QImage make_icon_image(bool seated);
// Tooltip: product name, " — ", 着席中 or 退席中, and the practice suffix.
std::string tray_title(bool seated, const std::string& practice_suffix);
// "【練習モード・未接続】" in practice mode, else empty.
std::string practice_suffix(const Config& cfg);

// The menu with its handlers; the caller owns it and keeps `holder` alive as long as it.
QMenu* build_menu(const std::shared_ptr<Application>& app, TrayIconHolder& holder, const TrayHooks& hooks = {});

}  // namespace nordvella
