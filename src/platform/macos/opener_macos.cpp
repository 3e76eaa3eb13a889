#include "platform/opener.hpp"

#include "platform/process.hpp"

namespace nordvella {

void open_with_desktop(const std::string& target, bool /*is_url*/) { spawn_detached({"/usr/bin/open", target}); }

std::string web_browser_name() { return "osascript (open location)"; }

void open_in_web_browser(const std::string& url) {
    // The address arrives as a script argument, never as part of the script text.
    spawn_detached(
        {"/usr/bin/osascript", "-e", "on run argv", "-e", "open location (item 1 of argv)", "-e", "end run", url});
}

}  // namespace nordvella
