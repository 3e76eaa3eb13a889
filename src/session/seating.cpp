#include "session/seating.hpp"

#include <fmt/format.h>

#include "core/delivery/cloud_client.hpp"
#include "core/delivery/sync.hpp"
#include "core/util/logging.hpp"
#include "session/sleep.hpp"

namespace nordvella {

namespace {

void run_on(const WorkRunner& runner, std::function<void()> job) {
    if (runner) runner(std::move(job));
    else job();
}

}  // namespace

Seating::Seating(std::shared_ptr<Application> app, SeatingTexts texts, WorkRunner punches, WorkRunner copies)
    : app_(std::move(app)), texts_(std::move(texts)), punches_(std::move(punches)), copies_(std::move(copies)) {}

bool Seating::seat(const DateTime& now, bool punch) {
    Application& a = *app_;
    int64_t id = 0;
    {
        std::lock_guard lock(a.seat_mutex);
        if (a.seated_event.is_set()) return false;
        // The row and the holder first: a worker that sees the flag finds the session.
        id = a.storage->start_session(a.cfg.user_id, now);
        a.session_holder.set(id);
        a.seated_event.set();
    }
    if (punch && a.cloud) send_punch(true, now_jst_iso());
    log_line(texts_.seated, now, id);
    return true;
}

bool Seating::leave(const DateTime& now, bool punch) { return leave_with(now, punch, texts_.away, texts_.copy_failed); }

bool Seating::leave_at_quit(const DateTime& now) {
    return leave_with(now, true, texts_.quit_away.empty() ? texts_.away : texts_.quit_away,
                      texts_.quit_copy_failed.empty() ? texts_.copy_failed : texts_.quit_copy_failed);
}

bool Seating::leave_even_when_away(const DateTime& now) {
    return leave_with(now, true, texts_.away, texts_.copy_failed, true);
}

bool Seating::leave_with(const DateTime& now, bool punch, const std::string& line, const std::string& copy_failed,
                         bool even_when_away) {
    Application& a = *app_;
    int64_t closed = 0;
    std::optional<DateTime> slept_end;
    bool was_seated = true;
    {
        std::lock_guard lock(a.seat_mutex);
        was_seated = a.seated_event.is_set();
        if (!was_seated && !even_when_away) return false;
        if (const auto id = was_seated ? a.session_holder.get() : std::nullopt) {
            // The machine slept and the keep-alive has not noticed yet (it does at the end of its wait): the session
            // ends where the keep-alive would end it, not at the click.
            if (a.keepalive_awake && slept_since(*a.keepalive_awake, now))
                slept_end = close_session_after_sleep(a, *id, *a.keepalive_awake);
            if (!slept_end) a.storage->end_session(*id, now);
            a.session_holder.set(std::nullopt);
            closed = *id;
        }
        a.seated_event.clear();
    }
    if (slept_end) report_sleep_close(a, texts_.logger, closed, *slept_end, now);
    if (a.cloud) {
        if (punch) send_punch(false, slept_end ? away_punch_time_after_sleep(*slept_end, now) : now_jst_iso());
    } else {
        copy_records(copy_failed);
    }
    log_line(line, now, closed);
    return was_seated;
}

void Seating::send_punch(bool seated, std::string ts) {
    // Sent in click order; a failure queues it.
    run_on(punches_, [app = app_, seated, ts = std::move(ts)] {
        // Behind a punch still in the queue, a new one waits there too: sent directly it would overtake the older
        // one, and while the service hangs every punch would spend its whole time limit, so quitting could not
        // wait for them all.
        bool behind_queued = false;
        try {
            behind_queued = app->cloud->has_unsent_punches();
        } catch (...) {
        }
        if (behind_queued) app->cloud->queue_seat(seated, ts);
        else app->cloud->seat(seated, ts);
    });
}

void Seating::copy_records(const std::string& copy_failed) {
    // rclone may take its time; the copies are made one after the other.
    const Config& cfg = app_->cfg;
    run_on(copies_, [app = app_, db_path = cfg.db_path, remote = cfg.drive_remote, dir = cfg.drive_dir,
                     user = cfg.user_id, dry_run = cfg.dry_run, copy_failed, logger = texts_.logger] {
        try {
            app->storage->checkpoint();
            upload_records(db_path, remote, dir, user, dry_run);
        } catch (const std::exception& e) {
            get_logger(logger)->warn("{}: {}", copy_failed, e.what());
        }
    });
}

void Seating::log_line(const std::string& text, const DateTime& now, int64_t id) const {
    if (text.empty()) return;
    get_logger(texts_.logger)
        ->info("{}", fmt::format(fmt::runtime(text), fmt::arg("time", to_iso(now)), fmt::arg("id", id)));
}

}  // namespace nordvella
