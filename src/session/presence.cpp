#include "session/presence.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/delivery/cloud_client.hpp"
#include "core/util/logging.hpp"
#include "session/application.hpp"

namespace nordvella {

Presence::Presence(Application& app) : app_(app) {}

MachineClocks Presence::machine_clocks() const {
    std::function<MachineClocks()> clock;
    {
        std::lock_guard lock(mu_);
        clock = clock_;
    }
    return clock ? clock() : nordvella::machine_clocks();
}

void Presence::set_machine_clock(std::function<MachineClocks()> clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
}

bool Presence::seat(const DateTime& now, const PresenceTexts& texts, SeatKind kind) {
    const MachineClocks clocks = machine_clocks();
    int64_t id = 0;
    {
        std::lock_guard lock(mu_);
        if (open_) return false;
        id = app_.storage->start_session(app_.cfg.user_id, now);
        open_ = OpenSession{id, clocks, now};
        // Handed on under the lock: punches reach their lane in the order the state changed.
        if (kind == SeatKind::click && app_.cloud) send_punch(true, now_jst_iso());
    }
    log_line(texts, texts.seated, now, id);
    return true;
}

bool Presence::leave(LeaveKind kind, const DateTime& now, const PresenceTexts& texts) {
    return leave_at(kind, now, now, texts);
}

DateTime Presence::end_open_locked(const DateTime& end, const DateTime& now, const MachineClocks& clocks) {
    DateTime at = seconds_between(end, now) < 0 ? now : end;
    // An earlier end is kept within the session; an end at `now` is the wall clock's, even when it was set back
    // past the start meanwhile.
    if (seconds_between(at, now) > 0 && seconds_between(open_->started, at) < 0) at = open_->started;
    // Elapsed on the clock that never jumps (a wall clock set back or forward meanwhile changes nothing), less the
    // time after the end.
    const double elapsed = clocks.awake - open_->seated_at.awake - seconds_between(at, now);
    app_.storage->end_session(open_->id, at, static_cast<int64_t>(std::max(0.0, elapsed)));
    open_.reset();
    return at;
}

bool Presence::away_during(int64_t session_id, const DateTime& from, const DateTime& back, const DateTime& now,
                           const PresenceTexts& texts) {
    const MachineClocks clocks = machine_clocks();
    int64_t closed = 0, opened = 0;
    DateTime ended = from;
    DateTime returned = back;
    {
        std::lock_guard lock(mu_);
        if (!open_ || open_->id != session_id || (awake_ && slept_locked(clocks))) return false;
        closed = open_->id;
        ended = end_open_locked(from, now, clocks);
        // Back between the end and now.
        if (seconds_between(ended, returned) < 0) returned = ended;
        if (seconds_between(returned, now) < 0) returned = now;
        if (app_.cloud) send_punch(false, away_punch_time_after_sleep(ended, now));
        // The person is back: if the records refuse the new session, they are left away, as a failed seat leaves them.
        opened = app_.storage->start_session(app_.cfg.user_id, returned);
        MachineClocks seated_at = clocks;
        seated_at.awake -= seconds_between(returned, now);
        open_ = OpenSession{opened, seated_at, returned};
        if (app_.cloud) send_punch(true, away_punch_time_after_sleep(returned, now));
    }
    if (!app_.cloud) {
        if (texts.copy_failed.empty()) app_.want_records_copy(texts.logger);
        else app_.want_records_copy(texts.logger, texts.copy_failed);
    }
    log_line(texts, texts.away, ended, closed);
    log_line(texts, texts.seated, returned, opened);
    return true;
}

bool Presence::leave_at(LeaveKind kind, const DateTime& end, const DateTime& now, const PresenceTexts& texts) {
    const MachineClocks clocks = machine_clocks();
    int64_t closed = 0;
    std::optional<DateTime> slept_end;
    {
        std::lock_guard lock(mu_);
        if (!open_) {
            if (kind != LeaveKind::console) return false;
        } else if (kind == LeaveKind::after_sleep || (awake_ && slept_locked(clocks))) {
            // The machine slept since the keep-alive last saw it awake: whoever notices first, the sleep is no
            // presence. The keep-alive's own close after a session opened after the sleep does nothing.
            const int64_t id = open_->id;
            if (awake_) slept_end = close_after_sleep_locked(*awake_);
            if (slept_end) closed = id;
            else if (kind == LeaveKind::after_sleep) return false;
        }
        std::optional<DateTime> ended;
        if (open_ && !slept_end) {
            closed = open_->id;
            ended = end_open_locked(end, now, clocks);
        }
        if (app_.cloud && kind != LeaveKind::from_web) {
            const std::optional<DateTime>& at = slept_end ? slept_end : ended;
            send_punch(false,
                       at && seconds_between(*at, now) > 0 ? away_punch_time_after_sleep(*at, now) : now_jst_iso());
        }
    }
    if (slept_end) {
        get_logger(texts.logger)
            ->warn(
                "スリープ(休止)からの復帰を検知しました(約 {} 分停止)。セッション id={} を最終確認時刻 {} "
                "で閉じ、退席にしました",
                static_cast<int64_t>(seconds_between(*slept_end, now) / 60), closed, to_iso(*slept_end));
        app_.status.set_away_notice(
            fmt::format("スリープ中は記録されません。{} に退席にしました。作業を再開するときは着席してください。",
                        hms_str(*slept_end)));
    }
    const bool quit = kind == LeaveKind::quit;
    if (!app_.cloud && kind != LeaveKind::from_web) {
        std::string failure = quit && !texts.quit_copy_failed.empty() ? texts.quit_copy_failed : texts.copy_failed;
        if (failure.empty()) app_.want_records_copy(texts.logger);
        else app_.want_records_copy(texts.logger, failure);
    }
    if (kind != LeaveKind::after_sleep)
        log_line(texts, quit && !texts.quit_away.empty() ? texts.quit_away : texts.away,
                 seconds_between(end, now) < 0 ? now : end, closed);
    return closed != 0;
}

bool Presence::touch(const DateTime& now) {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    app_.storage->touch_session(open_->id, now);
    return true;
}

PresenceSnapshot Presence::snapshot() const {
    std::lock_guard lock(mu_);
    PresenceSnapshot s;
    s.seated = open_.has_value();
    if (open_) s.session_id = open_->id;
    return s;
}

void Presence::mark_awake(const AwakeMark& mark) {
    std::lock_guard lock(mu_);
    awake_ = mark;
}

bool Presence::slept_since_mark() const {
    const MachineClocks clocks = machine_clocks();
    std::lock_guard lock(mu_);
    return awake_ && slept_locked(clocks);
}

bool Presence::slept_locked(const MachineClocks& now) const {
    return now.suspended - awake_->clocks.suspended > SUSPEND_GAP_SEC;
}

std::optional<DateTime> Presence::close_after_sleep_locked(const AwakeMark& mark) {
    // Seated after the machine woke up: this session saw no sleep.
    if (open_->seated_at.suspended - mark.clocks.suspended > SUSPEND_GAP_SEC) return std::nullopt;
    const std::optional<SessionRow> row = app_.storage->get_session(open_->id);
    if (!row || row->end_ts) {
        open_.reset();  // ended behind our back (a second program on the same records): nothing left to end
        return std::nullopt;
    }
    // The last presence: the mark, or a touch after it from before the sleep began (the next wake-up was due a
    // heartbeat later). A touch after the sleep is no presence before it.
    const DateTime asleep_by = add_seconds(mark.wall, HEARTBEAT_SEC);
    DateTime end = mark.wall;
    if (const auto seen = row->last_seen_ts ? try_parse_iso(*row->last_seen_ts) : std::nullopt;
        seen && seconds_between(*seen, asleep_by) >= 0 && seconds_between(mark.wall, *seen) > 0)
        end = *seen;
    const DateTime start = parse_iso(row->start_ts);
    double elapsed = mark.clocks.awake - open_->seated_at.awake + seconds_between(mark.wall, end);
    if (seconds_between(start, end) < 0) {
        end = start;
        elapsed = 0;
    }
    app_.storage->end_session(open_->id, end, static_cast<int64_t>(std::max(0.0, elapsed)));
    open_.reset();
    return end;
}

void Presence::send_punch(bool seated, const std::string& ts) {
    ++punches_made_;
    // Sent in the order made, one lane for every punch; a failure queues it. Once the lane has closed (nothing
    // should punch after the shutdown's leave) the punch still goes into the send queue rather than nowhere.
    const bool posted = app_.lanes.punches.post([&app = app_, seated, ts] {
        // Behind a punch still in the queue, a new one waits there too: sent directly it would overtake the older
        // one, and while the service hangs every punch would spend its whole time limit, so quitting could not
        // wait for them all.
        bool behind_queued = false;
        try {
            behind_queued = app.cloud->has_unsent_punches();
        } catch (...) {
        }
        if (behind_queued) app.cloud->queue_seat(seated, ts);
        else app.cloud->seat(seated, ts);
    });
    if (!posted) {
        try {
            app_.cloud->queue_seat(seated, ts);
        } catch (...) {
            log_with_details(get_logger("nordvella.app"), spdlog::level::err, "打刻を送信キューに保存できませんでした");
        }
    }
}

void Presence::log_line(const PresenceTexts& texts, const std::string& text, const DateTime& now, int64_t id) const {
    if (text.empty()) return;
    get_logger(texts.logger)
        ->info("{}", fmt::format(fmt::runtime(text), fmt::arg("time", to_iso(now)), fmt::arg("id", id)));
}

std::string away_punch_time_after_sleep(const DateTime& end, const DateTime& now) {
    return to_iso(add_seconds(now_at_offset(JST_OFFSET_MIN), -seconds_between(end, now)));
}

}  // namespace nordvella
