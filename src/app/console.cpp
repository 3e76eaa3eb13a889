#include "app/console.hpp"

#include <iostream>
#include <string>

#include "app/workers.hpp"
#include "core/delivery/cloud_client.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "platform/quit_signals.hpp"

namespace nordvella {

namespace {

Logger log() { return get_logger("nordvella.app"); }

void seat(const Config& cfg, Storage& storage, Event& seated_event, SessionHolder& holder, CloudClient* cloud,
          std::ostream& out) {
    if (seated_event.is_set()) return;
    const DateTime now = now_local();
    const int64_t id = storage.start_session(cfg.user_id, now);
    holder.set(id);
    seated_event.set();
    if (cloud) cloud->seat(true);
    out << "[" << hms_str(now) << "] 着席しました。" << std::endl;
}

void leave(const Config& cfg, Storage& storage, Event& seated_event, SessionHolder& holder, CloudClient* cloud,
           std::ostream& out) {
    const DateTime now = now_local();
    if (const auto id = holder.get()) {
        storage.end_session(*id, now);
        holder.set(std::nullopt);
    }
    seated_event.clear();
    if (cloud) cloud->seat(false);
    else upload_records(cfg, &storage);
    out << "[" << hms_str(now) << "] 退席しました。" << std::endl;
}

}  // namespace

void run_cli_loop(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                   SessionHolder& session_holder, CloudClient* cloud) {
    // Standard input together with the requests to end from outside: a signal ends the loop like "q" does.
    run_cli_loop_with(cfg, storage, seated_event, stop_event, session_holder, cloud, std::cout, [&](std::string& line) {
        switch (read_console_line(line)) {
            case ConsoleRead::line: return true;
            case ConsoleRead::quit: stop_event.set(); return false;
            case ConsoleRead::end: return false;
        }
        return false;
    });
}

void run_cli_loop(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                   SessionHolder& session_holder, CloudClient* cloud, std::istream& in, std::ostream& out) {
    run_cli_loop_with(cfg, storage, seated_event, stop_event, session_holder, cloud, out,
                      [&](std::string& line) { return static_cast<bool>(std::getline(in, line)); });
}

void run_cli_loop_with(const Config& cfg, Storage& storage, Event& seated_event, Event& stop_event,
                       SessionHolder& session_holder, CloudClient* cloud, std::ostream& out,
                       const std::function<bool(std::string&)>& next_line) {
    out << "Nordvella CLI mode. Commands: s=seated, e=exit-seat, q=quit" << std::endl;
    std::string line;
    while (!stop_event.is_set()) {
        out << "> " << std::flush;
        if (!next_line(line)) break;
        const std::string cmd = to_lower_ascii(trim(line));
        try {
            if (cmd == "s") {
                seat(cfg, storage, seated_event, session_holder, cloud, out);
            } else if (cmd == "e") {
                leave(cfg, storage, seated_event, session_holder, cloud, out);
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
