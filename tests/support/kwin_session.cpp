#include "support/kwin_session.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/process.hpp"

namespace nordvella::test {

namespace {

std::string self_path() { return fs::canonical("/proc/self/exe").string(); }

}  // namespace

KwinSession::KwinSession(bool authorise_caller, int outputs, int width, int height) {
    require_program("kwin_wayland", "kwin-wayland");
    if (authorise_caller) require_program("kbuildsycoca5", "libkf5service-bin");
    sandbox_ = std::make_unique<DesktopSandbox>();
    const fs::path dir = sandbox_->dir();
    if (authorise_caller) {
        fs::create_directories(dir / "home/.local/share/applications");
        // The package's own file, naming this test program instead of the installed one.
        std::string entry = read_text(fs::path(NORDVELLA_SOURCE_DIR) / "packaging/nordvella-screenshot.desktop.in");
        const std::string placeholder = "@NORDVELLA_INSTALLED_BINARY@";
        for (size_t at; (at = entry.find(placeholder)) != std::string::npos;)
            entry.replace(at, placeholder.size(), self_path());
        write_text(dir / "home/.local/share/applications/nordvella-screenshot.desktop", entry);
    }
    // A copy of KWin: the installed binary carries a file capability that the namespaces cannot grant.
    fs::copy_file(fs::canonical(*nordvella::find_executable("kwin_wayland")), dir / "kwin_wayland");
    std::string script;
    if (authorise_caller) script += "kbuildsycoca5 --noincremental\n";
    script += fmt::format("exec {} --virtual --output-count {} --width {} --height {} --socket wayland-k\n",
                          (dir / "kwin_wayland").string(), outputs, width, height);
    sandbox_->start(script);
    sandbox_->await_names({"org.kde.KWin"}, 90);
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
