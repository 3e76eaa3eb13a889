// The user interfaces: floating bar, tray, first-run setup. Only the implementation files include Qt.
#pragma once

#include <functional>
#include <memory>

#include "core/config/config.hpp"
#include "session/application.hpp"

namespace nordvella {

// Name of the GUI toolkit and of the tray facility, for the fall-back warnings.
inline constexpr const char* GUI_TOOLKIT_NAME = "Qt";
inline constexpr const char* TRAY_FACILITY_NAME = "QSystemTrayIcon";

// How long a tray host that is still starting gets to appear.
inline constexpr int TRAY_WAIT_MS = 3000;

// Block until the user quits; throw NotAvailable when there is no display / no system tray. Both keep `app` alive
// for work that is still running when the window has gone.
void run_bar(const std::shared_ptr<Application>& app);
// `tray_wait_ms`: how long to wait for a tray host (tests shorten it).
void run_tray(const std::shared_ptr<Application>& app, int tray_wait_ms = TRAY_WAIT_MS);
// What to run when the display connection breaks under the bar or the tray (the toolkit ends the process right
// after it); runs once, on the user-interface thread.
void set_display_lost_handler(std::function<void()> handler);
// Offers the first-start setup (its sign-in and test write on `lane`); returns whether the program is now set up
// (linked to the service, or using a shared folder).
bool maybe_setup_wizard(Config& cfg, Lane& lane);

}  // namespace nordvella
