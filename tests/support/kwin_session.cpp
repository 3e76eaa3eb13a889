#include "support/kwin_session.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace nordvella::test {

namespace {

std::string self_path() { return fs::canonical("/proc/self/exe").string(); }

const char* const PORTAL = "/usr/libexec/xdg-desktop-portal";
const char* const PERMISSION_STORE = "/usr/libexec/xdg-permission-store";
const char* const KDE_PORTAL = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";

}  // namespace

KwinSession::KwinSession(bool authorise_caller, int outputs, int width, int height, bool with_portal) {
    require_program("kwin_wayland", "kwin-wayland");
    if (authorise_caller || with_portal) require_program("kbuildsycoca5", "libkf5service-bin");
    if (with_portal) {
        require_program(PORTAL, "xdg-desktop-portal");
        require_program(PERMISSION_STORE, "xdg-desktop-portal");
        require_program(KDE_PORTAL, "xdg-desktop-portal-kde");
    }
    sandbox_ = std::make_unique<DesktopSandbox>();
    const fs::path dir = sandbox_->dir();
    if (authorise_caller) {
        fs::create_directories(dir / "home/.local/share/applications");
        // The package's own file, naming this test program instead of the installed one.
        std::string entry = read_text(fs::path(source_dir()) / "packaging/nordvella-screenshot.desktop.in");
        const std::string placeholder = "@NORDVELLA_INSTALLED_BINARY@";
        for (size_t at; (at = entry.find(placeholder)) != std::string::npos;)
            entry.replace(at, placeholder.size(), self_path());
        write_text(dir / "home/.local/share/applications/nordvella-screenshot.desktop", entry);
    }
    // A copy of KWin: the installed binary carries a file capability that the namespaces cannot grant.
    fs::copy_file(fs::canonical(*nordvella::find_executable("kwin_wayland")), dir / "kwin_wayland");
    std::string script;
    if (authorise_caller || with_portal) script += "kbuildsycoca5 --noincremental\n";
    const std::string kwin = fmt::format("{} --virtual --output-count {} --width {} --height {} --socket wayland-k",
                                         (dir / "kwin_wayland").string(), outputs, width, height);
    if (!with_portal) {
        script += "exec " + kwin + "\n";
    } else {
        // The portal reads its backend's interfaces once, when it starts: the backend must be there before it.
        script += fmt::format(
            R"({kwin} &
i=0
while [ ! -S "$XDG_RUNTIME_DIR/wayland-k" ]; do i=$((i+1)); [ $i -lt 1200 ]; sleep 0.05; done
export WAYLAND_DISPLAY=wayland-k QT_QPA_PLATFORM=offscreen
{store} &
{kde} &
i=0
until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.impl.portal.desktop.kde | grep -q true; do
  i=$((i+1)); [ $i -lt 1200 ]; sleep 0.05
done
{portal} &
wait
)",
            fmt::arg("kwin", kwin), fmt::arg("store", PERMISSION_STORE), fmt::arg("kde", KDE_PORTAL),
            fmt::arg("portal", PORTAL));
    }
    // The portal picks its backend by the desktop's name.
    sandbox_->start(script, with_portal ? std::map<std::string, std::string>{{"XDG_CURRENT_DESKTOP", "KDE"}}
                                        : std::map<std::string, std::string>{});
    sandbox_->await_names({"org.kde.KWin"}, 90);
    if (with_portal) sandbox_->await_names({"org.freedesktop.portal.Desktop"}, 90);
    // ScreenShot2 is an effect that KWin loads once its compositor runs.
    sandbox_->await(
        [&] {
            const RunResult r = run_program({"gdbus", "introspect", "--session", "--dest", "org.kde.KWin",
                                             "--object-path", "/org/kde/KWin/ScreenShot2"},
                                            dir, "", env(), 10);
            return r.exit_code == 0 && r.out.find("CaptureScreen") != std::string::npos;
        },
        90, "KWin's ScreenShot2 interface did not appear");
}

}  // namespace nordvella::test
