// Facts about the running process and the user, from the operating system.
#pragma once

#include <mutex>
#include <string>

namespace nordvella {

// From now on every file and folder the process creates is owner-only (a process-wide umask of 077); the user's
// own mask is kept for the programs it starts.
void restrict_new_files();

// Takes every permission for others and the group from a file (0600 at most) or folder (0700 at most), links not
// followed. True when the modes changed; false when they were already owner-only or it cannot be done.
bool make_owner_only(const std::string& path);

// While it lives, files are created with the user's own mask again (for starting another program, which should
// write as the user would). Serialises with other holders; does nothing before restrict_new_files.
class ScopedUserFileMask {
public:
    ScopedUserFileMask();
    ~ScopedUserFileMask();
    ScopedUserFileMask(const ScopedUserFileMask&) = delete;
    ScopedUserFileMask& operator=(const ScopedUserFileMask&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    int saved_ = -1;
};

// Where an organisation puts the settings every user of the machine gets (and may lock); empty where the system has
// no such place.
std::string system_settings_file();
// Whether the desktop starts programs at login from XDG autostart entries (~/.config/autostart).
bool desktop_autostart_entries();

// Absolute path of the running executable, links resolved; empty when unknown. After the file was replaced while the
// program runs (an upgrade), the path it was started from, where the new version now lies.
std::string executable_path();
// The user's home folder.
std::string home_dir();
// The name the user logged in with, as the system's user database has it; empty when it cannot be told.
std::string login_name();

}  // namespace nordvella

namespace nordvella {

// Names the calling thread for debuggers and process lists (shortened where the OS limits the length).
void set_current_thread_name(const std::string& name);

}  // namespace nordvella

namespace nordvella {

// The machine's own clocks, in seconds from some moment before this process started. `awake` never jumps and stands
// still while the machine is suspended or hibernating; `suspended` is the time spent so since the machine started,
// so it grows only across a sleep. Neither follows the wall clock, which may be set back or forward at any time.
struct MachineClocks {
    double awake = 0;
    double suspended = 0;
};
MachineClocks machine_clocks();

}  // namespace nordvella
