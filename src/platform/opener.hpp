// Handing files and addresses to the desktop: the platform's own opener and the web browser.
#pragma once

#include <string>

namespace nordvella {

// Starts the platform's opener for `target` (an absolute path, or an address when is_url) and returns
// without waiting for it; throws when it cannot be started.
void open_with_desktop(const std::string& target, bool is_url);

// The web-browser facility that open_in_web_browser would use now, named for log lines.
std::string web_browser_name();

// Hands an address (a "file:" URI for a local file) to the web browser; throws when none can be started.
void open_in_web_browser(const std::string& url);

}  // namespace nordvella
