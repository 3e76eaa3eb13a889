#include "core/alerts/team_alerts.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/records/storage.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/errors.hpp"
#include "core/util/jsonread.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"

namespace nordvella {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

Logger log() { return get_logger("nordvella.aggregate"); }

// A bound on the state file: it holds a few values per staff member.
constexpr size_t MAX_STATE_BYTES = 16 * 1024 * 1024;
// How many days, today included, a copy may arrive late and still have its events mailed.
constexpr int TEAM_ALERT_DAYS = 7;

std::optional<DateTime> time_member(const json& member, const char* key) {
    const auto it = member.find(key);
    if (it == member.end() || !it->is_string()) return std::nullopt;
    return try_parse_iso(it->get<std::string>());
}

// The latest moment the member is known present: a closed session's end, a running one's last touch (or start).
std::optional<DateTime> latest_presence(const std::vector<const SessionRow*>& sessions) {
    std::optional<DateTime> latest;
    for (const SessionRow* s : sessions) {
        const bool ended = s->end_ts && !s->end_ts->empty();
        const std::string& text = ended ? *s->end_ts : (s->last_seen_ts ? *s->last_seen_ts : s->start_ts);
        const auto t = try_parse_iso(text);
        if (!t) continue;
        try {
            if (!latest || seconds_between(*latest, *t) > 0) latest = t;
        } catch (const TimeError&) {
            // a time with a zone cannot be compared with local time
        }
    }
    return latest;
}

// Whether `t` is not after `last` (false without a `last`, or when the two cannot be compared).
bool no_later(const DateTime& t, const std::optional<DateTime>& last) {
    if (!last) return false;
    try {
        return seconds_between(*last, t) <= 0;
    } catch (const TimeError&) {
        return false;
    }
}

// The state of the last run of this process, by the state file's absolute path: when the file cannot be written or
// read back, this still keeps each event from being mailed again.
std::mutex remembered_mutex;
std::map<std::string, TeamAlertState> remembered;

}  // namespace

TeamAlertState load_team_alert_state(const std::string& path) {
    TeamAlertState state;
    std::error_code ec;
    if (!fs::exists(u8path(path), ec)) return state;
    try {
        if (fs::file_size(u8path(path)) > MAX_STATE_BYTES) throw Error("ファイルが大きすぎます");
        const json doc = parse_outside_json(read_file(path));
        const auto members = doc.find("members");
        if (!doc.is_object() || members == doc.end() || !members->is_object()) throw Error("形式が違います");
        for (const auto& [user, m] : members->items()) {
            if (!m.is_object()) continue;
            MemberAlerts& out = state[user];
            out.state.last_alert_ts = time_member(m, "last_alert_ts");
            out.state.last_overtime_ts = time_member(m, "last_overtime_ts");
            if (const auto it = m.find("shots_until"); it != m.end() && it->is_string())
                out.shots_until = it->get<std::string>();
            if (const auto it = m.find("days_until"); it != m.end() && it->is_string())
                out.days_until = it->get<std::string>();
            if (const auto it = m.find("diff_buf"); it != m.end() && it->is_array())
                for (const auto& v : *it)
                    if (v.is_number() && out.diff_buf.size() < 1000) out.diff_buf.push_back(v.get<double>());
        }
    } catch (const std::exception& e) {
        log()->warn("チームのアラート状態を読めないため、初めからにします: {} ({})", path, e.what());
        state.clear();
    }
    return state;
}

void save_team_alert_state(const std::string& path, const TeamAlertState& state) {
    json members = json::object();
    for (const auto& [user, m] : state) {
        json entry = {{"shots_until", m.shots_until}, {"days_until", m.days_until}, {"diff_buf", m.diff_buf}};
        if (m.state.last_alert_ts) entry["last_alert_ts"] = to_iso(*m.state.last_alert_ts);
        if (m.state.last_overtime_ts) entry["last_overtime_ts"] = to_iso(*m.state.last_overtime_ts);
        members[user] = std::move(entry);
    }
    const fs::path target = u8path(path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    write_file_atomically(path, json{{"members", members}}.dump(1, ' ', false, json::error_handler_t::replace));
}

int apply_team_alerts(const Config& cfg, const std::vector<SessionRow>& sessions,
                      const std::vector<ScreenshotRow>& screenshots, const std::string& state_path,
                      const DateTime& now) {
    if (!cfg.alert_enabled) return 0;
    const std::string today = date_str(now);
    // A copy may arrive after its day is over: the days of the last week are looked at.
    const std::string first_day = date_str(add_days(now, -(TEAM_ALERT_DAYS - 1)));
    // A copy left under an earlier name may repeat rows: each session and each shot counts once per member.
    std::map<std::string, std::map<std::string, std::vector<const SessionRow*>>> day_sessions;  // by user, by day
    std::map<std::string, std::vector<const SessionRow*>> all_sessions;
    std::map<std::string, std::set<std::pair<std::string, std::string>>> seen_sessions;
    for (const auto& s : sessions) {
        if (!seen_sessions[s.user_id].emplace(s.start_ts, s.date).second) continue;
        all_sessions[s.user_id].push_back(&s);
        if (s.date >= first_day && s.date <= today) day_sessions[s.user_id][s.date].push_back(&s);
    }
    std::map<std::string, std::map<std::string, const ScreenshotRow*>> day_shots;  // by time stamp
    for (const auto& r : screenshots) {
        const auto ts = try_parse_iso(r.ts);
        if (r.monitor != 0 || !ts) continue;
        const std::string day = date_str(*ts);
        if (day >= first_day && day <= today) day_shots[r.user_id].emplace(r.ts, &r);
    }

    std::error_code ec;
    const fs::path absolute = fs::absolute(u8path(state_path), ec);
    const std::string key = ec ? state_path : absolute.string();
    TeamAlertState state;
    {
        const std::lock_guard lock(remembered_mutex);
        const auto it = remembered.find(key);
        state = it != remembered.end() ? it->second : load_team_alert_state(state_path);
    }
    int sent = 0;
    const auto remember = [&] {
        const std::lock_guard lock(remembered_mutex);
        remembered[key] = state;
    };
    const auto try_save = [&](const TeamAlertState& what) {
        try {
            save_team_alert_state(state_path, what);
            return true;
        } catch (...) {
            log_with_details(log(), spdlog::level::err, "チームのアラート状態を保存できません");
            return false;
        }
    };
    const auto save = [&] { try_save(state); };
    // A mail goes out only once the state saying it went out is saved; when that cannot be saved, no more mails go
    // out in this run.
    bool held_back = false;
    const auto recorder = [&](const std::string& user, const MemberAlerts& after) -> RecordAlert {
        return [&, user, after](const AlertState& next) {
            TeamAlertState copy = state;
            copy[user] = after;
            copy[user].state = next;
            if (try_save(copy)) return true;
            log()->error("チームのアラート状態を保存できないため、この回のアラートメールは送りません");
            held_back = true;
            return false;
        };
    };
    std::set<std::string> members;
    for (const auto& [user, _] : day_sessions) members.insert(user);
    for (const auto& [user, _] : day_shots) members.insert(user);
    for (const std::string& user : members) {
        MemberAlerts& m = state[user];
        // The no-change rule, shot by shot, in the order they were taken.
        const auto& shots = day_shots[user];
        for (auto it = shots.upper_bound(m.shots_until); it != shots.end(); ++it) {
            const DateTime taken = *try_parse_iso(it->first);
            MemberAlerts trial = m;
            MemberAlerts if_sent = m;
            if_sent.diff_buf.clear();
            if_sent.shots_until = it->first;
            const AlertOutcome outcome = feed_no_change(cfg, user, it->second->diff_score, trial.diff_buf, trial.state,
                                                        taken, recorder(user, if_sent));
            if (held_back) break;
            if (outcome == AlertOutcome::failed) {
                save();  // the mail recorded as sent did not go out: it is tried again next time
                break;   // this shot is given to the rule again next time
            }
            m = std::move(trial);
            m.shots_until = it->first;
            if (outcome == AlertOutcome::sent) {
                ++sent;
                log()->info("チームアラート(変化なし)を送信: user={}", user);
                save();
            }
        }
        if (held_back) break;
        // The overtime rule for each day not finished with yet, in order, at the member's latest known presence of
        // that day, as their machine would have applied it then. The last day looked at is looked at again, as it
        // may go on; an overtime mail is about one presence, so a later run that sees the same presence again sends
        // nothing, whatever the cooldown.
        for (const auto& [day, day_rows] : day_sessions[user]) {
            if (day < m.days_until) continue;
            const auto presence = latest_presence(day_rows);
            if (presence && !no_later(*presence, m.state.last_overtime_ts)) {
                std::vector<SessionRow> rows;
                for (const SessionRow* s : day_rows) rows.push_back(*s);
                const AlertOutcome outcome =
                    overtime_alert(cfg, user, day_total_sec(rows, *presence), m.state, *presence, recorder(user, m));
                if (held_back) break;
                if (outcome == AlertOutcome::sent) {
                    ++sent;
                    log()->info("チームアラート(残業)を送信: user={}", user);
                    save();
                } else if (outcome == AlertOutcome::failed) {
                    save();  // tried again next time, from this day on
                    break;
                }
            }
            m.days_until = day;
        }
        if (held_back) break;
    }
    if (held_back) {
        remember();
        return sent;
    }
    // Members no longer in any copy are forgotten.
    std::erase_if(state,
                  [&](const auto& entry) { return !all_sessions.count(entry.first) && !day_shots.count(entry.first); });
    remember();
    save();
    return sent;
}

}  // namespace nordvella
