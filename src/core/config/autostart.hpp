// Start at login: the XDG autostart entry ~/.config/autostart/nordvella.desktop (Linux desktops).
#pragma once

#include <string>

#include "core/config/config.hpp"

namespace nordvella {

// Whether this system starts programs at login from XDG autostart entries.
bool autostart_supported();
// $XDG_CONFIG_HOME/autostart (only an absolute XDG_CONFIG_HOME counts), else ~/.config/autostart.
std::string autostart_dir();
// autostart_dir()/nordvella.desktop
std::string autostart_file();
// The entry that starts `exe_path` at login, without a terminal.
std::string autostart_entry_text(const std::string& exe_path);
// Whether our entry is there (a file of that name that this program did not write does not count).
bool autostart_enabled();
// Writes the entry (owner-only, temporary file and rename) or removes it; a file of that name that this program did
// not write is left alone. Throws when the folder or the file cannot be written or removed.
void set_autostart(bool on, const std::string& exe_path);
// Start-up: makes the entry follow the `autostart` setting, for the running program; failures are logged.
void apply_autostart_setting(const Config& cfg);
// Keeps the choice in the user's configuration file, changing only its `autostart` member; a file that cannot be
// read as a JSON object is not overwritten (throws).
void save_autostart_setting(bool on, const std::string& config_path = "config.json");
// The menus' item: entry and setting together. Throws on failure.
void toggle_autostart(bool on, const std::string& config_path = "config.json");

}  // namespace nordvella
