#include "platform/opener.hpp"

#include <cstdlib>
#include <vector>

#include "platform/process.hpp"

namespace nordvella {

namespace {

// Browsers in the order they are tried: each entry of $BROWSER (":"-separated; "%s" marks where the address
// goes, otherwise it is the last argument), then the Debian alternatives and common browsers.
std::vector<std::vector<std::string>> browser_commands(const std::string& url) {
    std::vector<std::vector<std::string>> commands;
    if (const char* env = std::getenv("BROWSER"); env && *env) {
        const std::string value = env;
        size_t start = 0;
        while (start <= value.size()) {
            size_t colon = value.find(':', start);
            if (colon == std::string::npos) colon = value.size();
            const std::string entry = value.substr(start, colon - start);
            start = colon + 1;
            // Words split on spaces only: the entry is never handed to a shell.
            std::vector<std::string> words;
            bool placed = false;
            size_t w = 0;
            while (w < entry.size()) {
                const size_t sp = entry.find(' ', w);
                std::string word = entry.substr(w, sp == std::string::npos ? std::string::npos : sp - w);
                w = sp == std::string::npos ? entry.size() : sp + 1;
                if (word.empty()) continue;
                if (const auto at = word.find("%s"); at != std::string::npos) {
                    word.replace(at, 2, url);
                    placed = true;
                }
                words.push_back(std::move(word));
            }
            if (words.empty()) continue;
            if (!placed) words.push_back(url);
            commands.push_back(std::move(words));
        }
    }
    for (const char* name : {"x-www-browser", "sensible-browser", "firefox", "chromium", "google-chrome"})
        commands.push_back({name, url});
    return commands;
}

}  // namespace

void open_with_desktop(const std::string& target, bool /*is_url*/) { spawn_detached({"xdg-open", target}); }

std::string web_browser_name() {
    for (const auto& cmd : browser_commands("%s"))
        if (find_executable(cmd.front())) return cmd.front();
    return "x-www-browser";
}

void open_in_web_browser(const std::string& url) {
    std::string failures;
    for (const auto& cmd : browser_commands(url)) {
        if (!find_executable(cmd.front())) continue;
        try {
            spawn_detached(cmd);
            return;
        } catch (const ProcessStartError& e) {
            failures += std::string(failures.empty() ? "" : "; ") + e.what();
        }
    }
    if (failures.empty())
        failures =
            "起動できるウェブブラウザがありません ($BROWSER, x-www-browser, sensible-browser, firefox, chromium, "
            "google-chrome)";
    throw ProcessStartError(failures);
}

}  // namespace nordvella
