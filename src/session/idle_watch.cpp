#include "session/idle_watch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/capture/idle.hpp"
#include "core/util/logging.hpp"
#include "platform/idle.hpp"
#include "session/application.hpp"

namespace nordvella {

namespace {

Logger log() { return get_logger("nordvella.idle"); }

// A boundary of working hours is told only this soon after it passed: a machine that slept through it is not
// greeted with a stale notice.
constexpr double BOUNDARY_LATE_SEC = 600;

// An idle figure larger than this tells no more than this one: a broken source can report anything.
constexpr double IDLE_MAX_SEC = 366.0 * 86400;
// Idle figures of one moment read at two looks differ by a little: no input in between.
constexpr double INPUT_SLACK_SEC = 2;

PresenceTexts watch_texts() {
    PresenceTexts t;
    t.logger = "nordvella.idle";
    t.seated = "無操作の確認: 着席 {time}";
    t.away = "無操作の確認: 退席 {time}";
    return t;
}

// Today's HH:MM:00 of a working-hours setting; nothing for an unreadable one.
std::optional<DateTime> boundary_today(const DateTime& now, const std::string& hhmm) {
    const std::optional<int> minutes = clock_minutes(hhmm);
    if (!minutes) return std::nullopt;
    DateTime b = now;
    b.hour = *minutes / 60;
    b.minute = *minutes % 60;
    b.second = 0;
    b.microsecond = 0;
    return b;
}

// Whether `boundary` lies in (prev, now] and passed not long ago.
bool passed(const std::optional<DateTime>& boundary, const DateTime& prev, const DateTime& now) {
    return boundary && seconds_between(prev, *boundary) > 0 && seconds_between(*boundary, now) >= 0 &&
           seconds_between(*boundary, now) < BOUNDARY_LATE_SEC;
}

}  // namespace

std::string idle_question_text(const DateTime& from, const DateTime& to) {
    const int64_t minutes = std::max<int64_t>(0, whole_seconds_between(from, to) / 60);
    return fmt::format("{}〜{} ({}分) 操作がありませんでした", hm_str(from), hm_str(to), minutes);
}

bool answer_idle_question(Application& app, const Status::IdleQuestion& q, bool away, const DateTime& now) {
    const std::optional<DateTime> from = try_parse_iso(q.from);
    const std::optional<DateTime> to = try_parse_iso(q.to);
    if (!from || !to) return false;
    if (!away) {
        log()->info("無操作の確認: {} 〜 {} を勤務に含めました (id={})", q.from, q.to, q.session_id);
        return app.presence.snapshot().session_id == q.session_id;
    }
    return app.presence.away_during(q.session_id, *from, *to, now, watch_texts());
}

IdleWatch::IdleWatch(Application& app) : app_(app) {}

std::optional<DateTime> IdleWatch::session_start(int64_t session_id) const {
    const std::optional<SessionRow> row = app_.storage->get_session(session_id);
    return row ? try_parse_iso(row->start_ts) : std::nullopt;
}

bool IdleWatch::began_by(int64_t session_id, const DateTime& at) const {
    const std::optional<DateTime> start = session_start(session_id);
    return start && seconds_between(*start, at) >= 0;
}

void IdleWatch::begin_stretch(int64_t session_id, const DateTime& from, bool locked) {
    // A stretch in this session begins no earlier than the session.
    const std::optional<DateTime> start = session_start(session_id);
    stretch_from_ = start && seconds_between(from, *start) > 0 ? *start : from;
    stretch_session_ = session_id;
    stretch_locked_ = locked;
}

void IdleWatch::forget() {
    stretch_from_.reset();
    stretch_locked_ = false;
    lock_seen_.reset();
    lock_counted_ = false;
}

void IdleWatch::ask(int64_t session_id, const DateTime& from, const DateTime& to) {
    log()->info("無操作の確認: {} 〜 {} (id={})", to_iso(from), to_iso(to), session_id);
    app_.status.set_idle_question(Status::IdleQuestion{session_id, to_iso(from), to_iso(to)});
}

void IdleWatch::working_hours(const DateTime& now, bool seated, const DateTime& gone_since) {
    const Config& cfg = app_.cfg;
    const std::optional<DateTime> prev = last_look_;
    last_look_ = now;
    // Hours that span the whole day have no start or end to tell.
    if (!prev || (clock_minutes(cfg.work_start) == 0 && clock_minutes(cfg.work_end) == 23 * 60 + 59)) return;
    const std::optional<DateTime> end = boundary_today(now, cfg.work_end);
    if (seated && passed(end, *prev, now)) {
        if (cfg.auto_leave_at_work_end && app_.presence.leave_at(LeaveKind::click, gone_since, now, watch_texts())) {
            app_.status.set_notice(
                {"⏰終業時刻のため退席にしました",
                 fmt::format("終業時刻 ({}) になったため退席にしました。続けて作業するときは着席してください。",
                             cfg.work_end)});
        } else {
            app_.status.set_notice(
                {"⏰終業時刻です", fmt::format("終業時刻 ({}) です。作業を終えたら退席してください。", cfg.work_end)});
        }
        return;
    }
    if (!seated && passed(boundary_today(now, cfg.work_start), *prev, now))
        app_.status.set_notice(
            {"⏰始業時刻です", fmt::format("始業時刻 ({}) です。作業を始めるときは着席してください。", cfg.work_start)});
}

void IdleWatch::step(const DateTime& now, const IdleReading& reading) {
    try {
        const Config& cfg = app_.cfg;
        const double threshold = static_cast<double>(cfg.idle_prompt_min) * 60;
        // Seconds since the last input, -1 without a figure.
        const double idle = reading.idle_sec && !std::isnan(*reading.idle_sec)
                                ? std::clamp(*reading.idle_sec, 0.0, IDLE_MAX_SEC)
                                : -1.0;
        const std::optional<DateTime> last_input = idle >= 0 ? std::optional(add_seconds(now, -idle)) : std::nullopt;
        const PresenceSnapshot before = app_.presence.snapshot();
        // A person already gone (a stretch without them in this session) left when the stretch began.
        DateTime gone_since = now;
        if (stretch_from_ && before.session_id == stretch_session_) gone_since = *stretch_from_;
        else if (threshold > 0 && idle >= threshold) gone_since = *last_input;
        working_hours(now, before.seated, gone_since);
        const PresenceSnapshot snap = app_.presence.snapshot();
        // After a sleep the idle figure counts the sleep too; the keep-alive ends that session at its last presence.
        if (app_.presence.slept_since_mark()) {
            forget();
            return;
        }
        if (!snap.seated || (stretch_from_ && stretch_session_ != *snap.session_id)) {
            if (snap.seated && began_by(*snap.session_id, *stretch_from_)) {
                // An away answer opened this session at an earlier return: the stretch lies within it.
                stretch_session_ = *snap.session_id;
            } else {
                // Away, or a new session since the stretch began (the person left and came back): nothing to ask.
                forget();
                if (!snap.seated) return;
            }
        }

        if (reading.locked.value_or(false)) {
            if (!lock_seen_) {
                lock_seen_ = now;
                lock_from_ = last_input.value_or(now);
            }
            if (!lock_counted_ && seconds_between(*lock_seen_, now) >= LOCK_CONFIRM_SEC) {
                lock_counted_ = true;
                if (cfg.away_on_lock) {
                    // Gone since the last input before the lock (an automatic lock comes after idle time).
                    const DateTime from = lock_from_;
                    forget();
                    if (app_.presence.leave_at(LeaveKind::click, from, now, watch_texts()))
                        app_.status.set_notice(
                            {"🔒画面ロックのため退席にしました",
                             fmt::format(
                                 "画面がロックされたため {} に退席にしました。作業を再開するときは着席してください。",
                                 hm_str(from))});
                    return;
                }
                if (!stretch_from_ && threshold > 0) begin_stretch(*snap.session_id, lock_from_, true);
            }
            return;  // nobody to ask while the screen is locked
        }
        lock_seen_.reset();
        lock_counted_ = false;
        if (threshold <= 0) {
            stretch_from_.reset();
            return;
        }
        if (!stretch_from_) {
            if (idle >= threshold) begin_stretch(*snap.session_id, *last_input, false);
            return;
        }
        // The person is back when input came after the stretch began. A stretch that began with a lock ends with the
        // lock where no idle figure tells; a lock that ended with no input since (it dropped out for a look) is no
        // return.
        if (stretch_locked_ ? last_input && seconds_between(*stretch_from_, *last_input) <= INPUT_SLACK_SEC
                            : idle >= threshold)
            return;
        const DateTime to = last_input && seconds_between(*stretch_from_, *last_input) > 0 ? *last_input : now;
        const DateTime from = *stretch_from_;
        const int64_t session = stretch_session_;
        stretch_from_.reset();
        stretch_locked_ = false;
        if (seconds_between(from, to) >= threshold) ask(session, from, to);
    } catch (...) {
        log_with_details(log(), spdlog::level::err, "無操作の確認でエラーが発生しました");
    }
}

void run_idle_watch(Application& app, const IdleWatchHooks& hooks) {
    IdleWatch watch(app);
    const auto clock = [&] { return hooks.clock ? hooks.clock() : now_local(); };
    const auto idle = [&] { return hooks.idle ? hooks.idle() : seconds_since_last_input(); };
    const auto locked = [&] { return hooks.locked ? hooks.locked() : platform_screen_locked(); };
    while (!app.stop_event.is_set()) {
        watch.step(clock(), IdleReading{idle(), locked()});
        const bool stopped = hooks.wait ? hooks.wait(hooks.period_sec) : app.stop_event.wait_for(hooks.period_sec);
        if (stopped) break;
    }
}

}  // namespace nordvella
