// The run-time state that the threads share: flags, the open session's id and the small status map.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace nordvella {

// A thread-safe flag; wait_for returns as soon as the flag is set.
class Event {
public:
    void set() {
        {
            std::lock_guard lock(mu_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mu_);
        flag_ = false;
    }
    bool is_set() const {
        std::lock_guard lock(mu_);
        return flag_;
    }
    // Longest single wait; longer (or infinite) requests are cut to it, so the deadline can never overflow.
    static constexpr double MAX_WAIT_SEC = 100.0 * 365 * 24 * 3600;

    // Waits up to `seconds` (saturated at MAX_WAIT_SEC; zero, negative or NaN do not wait); returns the flag.
    bool wait_for(double seconds) {
        std::unique_lock lock(mu_);
        if (!(seconds > 0)) return flag_;
        cv_.wait_until(lock, deadline_after(seconds), [this] { return flag_; });
        return flag_;
    }

    // now + seconds on the steady clock, saturated instead of overflowing.
    static std::chrono::steady_clock::time_point deadline_after(double seconds) {
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        if (!(seconds > 0)) return now;
        const double capped = seconds < MAX_WAIT_SEC ? seconds : MAX_WAIT_SEC;
        const auto step = std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(capped));
        if (now.time_since_epoch() > Clock::duration::max() - step) return Clock::time_point::max();
        return now + step;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool flag_ = false;
};

// The id of the open session, or nothing while away.
class SessionHolder {
public:
    std::optional<int64_t> get() const {
        std::lock_guard lock(mu_);
        return id_;
    }
    void set(std::optional<int64_t> id) {
        std::lock_guard lock(mu_);
        id_ = id;
    }

private:
    mutable std::mutex mu_;
    std::optional<int64_t> id_;
};

// Small facts from the workers to the bar; every key starts absent.
class Status {
public:
    std::optional<bool> screenshots_enabled() const {
        std::lock_guard lock(mu_);
        return screenshots_enabled_;
    }
    void set_screenshots_enabled(bool v) {
        std::lock_guard lock(mu_);
        screenshots_enabled_ = v;
    }
    // Seconds since the epoch of the last capture.
    std::optional<double> last_capture() const {
        std::lock_guard lock(mu_);
        return last_capture_;
    }
    void set_last_capture(double v) {
        std::lock_guard lock(mu_);
        last_capture_ = v;
    }
    // Seconds since the epoch of the capture loop's next pass: the first shot after sitting down comes then.
    std::optional<double> next_capture_pass() const {
        std::lock_guard lock(mu_);
        return next_capture_pass_;
    }
    void set_next_capture_pass(double v) {
        std::lock_guard lock(mu_);
        next_capture_pass_ = v;
    }
    bool capture_off_logged() const {
        std::lock_guard lock(mu_);
        return capture_off_logged_.value_or(false);
    }
    void set_capture_off_logged(bool v) {
        std::lock_guard lock(mu_);
        capture_off_logged_ = v;
    }

    // A notice for the person (the machine slept, so they were set away); the bar or the tray takes it once.
    void set_away_notice(std::string text) {
        std::lock_guard lock(mu_);
        away_notice_ = std::move(text);
    }
    std::optional<std::string> take_away_notice() {
        std::lock_guard lock(mu_);
        std::optional<std::string> text;
        text.swap(away_notice_);
        return text;
    }

    // Why the records copy keeps failing (rclone, the shared folder, another device's copy under the same user id),
    // for the bar's warning; nothing once a copy goes through.
    void set_records_copy_problem(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        records_copy_problem_ = std::move(text);
    }
    std::optional<std::string> records_copy_problem() const {
        std::lock_guard lock(mu_);
        return records_copy_problem_;
    }

    // Why punches wait in the send queue (the oldest has waited too long), for the bar's warning; nothing while they
    // go through.
    void set_punch_queue_problem(std::optional<std::string> text) {
        std::lock_guard lock(mu_);
        punch_queue_problem_ = std::move(text);
    }
    std::optional<std::string> punch_queue_problem() const {
        std::lock_guard lock(mu_);
        return punch_queue_problem_;
    }

    // A notice for the person from the idle watch (working hours begin or end, the screen locked): `brief` for the
    // bar's line, `text` in full for its tooltip and the tray's message. A newer notice replaces one not yet taken.
    struct Notice {
        std::string brief;
        std::string text;
    };
    void set_notice(Notice notice) {
        std::lock_guard lock(mu_);
        notice_ = std::move(notice);
    }
    std::optional<Notice> take_notice() {
        std::lock_guard lock(mu_);
        std::optional<Notice> n;
        n.swap(notice_);
        return n;
    }

    // A stretch of the open session without input (or with the screen locked) that the person is to be asked about
    // on return. Local ISO 8601 times. The newest replaces one not yet answered.
    struct IdleQuestion {
        int64_t session_id = 0;
        std::string from;
        std::string to;
    };
    void set_idle_question(IdleQuestion q) {
        std::lock_guard lock(mu_);
        idle_question_ = std::move(q);
        ++idle_questions_;
    }
    std::optional<IdleQuestion> take_idle_question() {
        std::lock_guard lock(mu_);
        std::optional<IdleQuestion> q;
        q.swap(idle_question_);
        return q;
    }
    // Questions asked so far (tests and the tray wait on it).
    uint64_t idle_questions() const {
        std::lock_guard lock(mu_);
        return idle_questions_;
    }

private:
    mutable std::mutex mu_;
    std::optional<std::string> away_notice_;
    std::optional<std::string> records_copy_problem_;
    std::optional<std::string> punch_queue_problem_;
    std::optional<Notice> notice_;
    std::optional<IdleQuestion> idle_question_;
    uint64_t idle_questions_ = 0;
    std::optional<bool> screenshots_enabled_;
    std::optional<double> last_capture_;
    std::optional<double> next_capture_pass_;
    std::optional<bool> capture_off_logged_;
};

}  // namespace nordvella
