// The user interfaces: floating bar, tray, first-run setup. Only the implementation files include Qt.
#pragma once

#include <functional>
#include <memory>

#include "core/config/config.hpp"
#include "core/util/runtime.hpp"
#include "core/records/storage.hpp"

namespace nordvella {

class CloudClient;

// Name of the GUI toolkit and of the tray facility, for the fall-back warnings.
inline constexpr const char* GUI_TOOLKIT_NAME = "Qt";
inline constexpr const char* TRAY_FACILITY_NAME = "QSystemTrayIcon";

// Block until the user quits; throw NotAvailable when there is no display / no system tray.
void run_bar(Config& cfg, Storage& storage, Event& seated_event, Event& stop_event, SessionHolder& session_holder,
             CloudClient* cloud, Status& status, std::shared_ptr<void> owner = {});
// `status`, when given, carries the notice that the person was set away after the machine slept; `owner` keeps the
// objects above alive for work that is still running when the window has gone.
void run_tray(Config& cfg, Storage& storage, Event& seated_event, Event& stop_event, SessionHolder& session_holder,
              Status* status = nullptr, std::shared_ptr<void> owner = {});
// What to run when the display connection breaks under the bar or the tray (the toolkit ends the process right
// after it); runs once, on the user-interface thread.
void set_display_lost_handler(std::function<void()> handler);
// Offers the first-run setup; returns whether the device was linked.
bool maybe_setup_wizard(Config& cfg);

}  // namespace nordvella
