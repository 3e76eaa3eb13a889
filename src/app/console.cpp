#include "app/console.hpp"

#include <iostream>
#include <string>

#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "platform/quit_signals.hpp"
#include "session/application.hpp"

namespace nordvella {

namespace {

Logger log() { return get_logger("nordvella.app"); }

// The console writes no log line of its own when the person sits or leaves; it prints instead.
PresenceTexts console_texts() {
    PresenceTexts t;
    t.logger = "nordvella.app";
    t.copy_failed = "records アップロードに失敗";
    return t;
}

}  // namespace

void run_cli_loop(const std::shared_ptr<Application>& app) {
    // Standard input together with the requests to end from outside: a signal ends the loop like "q" does.
    run_cli_loop_with(app, std::cout, [&](std::string& line) {
        switch (read_console_line(line)) {
            case ConsoleRead::line:
                return true;
            case ConsoleRead::quit:
                app->stop_event.set();
                return false;
            case ConsoleRead::end:
                return false;
        }
        return false;
    });
}

void run_cli_loop(const std::shared_ptr<Application>& app, std::istream& in, std::ostream& out) {
    run_cli_loop_with(app, out, [&](std::string& line) { return static_cast<bool>(std::getline(in, line)); });
}

void run_cli_loop_with(const std::shared_ptr<Application>& app, std::ostream& out,
                       const std::function<bool(std::string&)>& next_line) {
    // The punches and the records copy go out on their lanes: the console never waits for the network, so a command
    // typed while the remote stalls is recorded at once.
    Presence& presence = app->presence;
    const PresenceTexts texts = console_texts();
    Event& stop_event = app->stop_event;
    out << "Nordvella CLI mode. Commands: s=seated, e=exit-seat, q=quit" << std::endl;
    std::string line;
    while (!stop_event.is_set()) {
        out << "> " << std::flush;
        if (!next_line(line)) break;
        const std::string cmd = to_lower_ascii(trim(line));
        try {
            if (cmd == "s") {
                const DateTime now = now_local();
                if (presence.seat(now, texts)) out << "[" << hms_str(now) << "] 着席しました。" << std::endl;
            } else if (cmd == "e") {
                const DateTime now = now_local();
                presence.leave(LeaveKind::console, now, texts);
                out << "[" << hms_str(now) << "] 退席しました。" << std::endl;
            } else if (cmd == "q") {
                stop_event.set();
                out << "終了します。" << std::endl;
                return;
            } else {
                out << "Unknown command. Use s / e / q." << std::endl;
            }
        } catch (const std::exception& e) {
            // The records database failed: tell the user and keep the console (and the shutdown) going.
            log_with_details(log(), spdlog::level::err, "コンソールのコマンド処理に失敗");
            out << "⚠️  処理に失敗しました: " << e.what() << std::endl;
        }
    }
}

}  // namespace nordvella
