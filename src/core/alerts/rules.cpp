#include "core/alerts/rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/alerts/change_score.hpp"
#include "core/alerts/mail.hpp"
#include "core/util/logging.hpp"

namespace nordvella {

namespace {

Logger log() { return get_logger("nordvella.app"); }

// A user id as mail text: a line break or another control character (a records copy may hold anything) would
// break the subject line.
std::string shown_id(const std::string& user_id) {
    std::string out = user_id;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace

bool cooldown_ok(const AlertState& alert_state, const DateTime& now, int64_t cooldown_sec, AlertKey key) {
    const auto& last = key == AlertKey::last_alert_ts ? alert_state.last_alert_ts : alert_state.last_overtime_ts;
    if (!last) return true;
    try {
        return seconds_between(*last, now) >= static_cast<double>(std::max<int64_t>(0, cooldown_sec));
    } catch (const TimeError&) {
        return true;
    }
}

AlertOutcome feed_no_change(const Config& cfg, const std::string& user_id, double score, std::vector<double>& diff_buf,
                            AlertState& alert_state, const DateTime& now, const RecordAlert& record) {
    diff_buf.push_back(score);
    const auto keep = static_cast<size_t>(std::max<int64_t>(0, cfg.no_change_count));
    while (diff_buf.size() > keep) diff_buf.erase(diff_buf.begin());
    if (!is_no_change(diff_buf, cfg.no_change_threshold, cfg.no_change_count)) return AlertOutcome::quiet;
    if (!cooldown_ok(alert_state, now, cfg.alert_cooldown_sec, AlertKey::last_alert_ts)) {
        log()->info("No-change detected but within cooldown ({}s); alert suppressed.", cfg.alert_cooldown_sec);
        return AlertOutcome::suppressed;
    }
    log()->warn("No-change detected; sending alert email.");
    const std::string subject = "[Nordvella] 長時間変化なし検知";
    const std::string body = fmt::format("ユーザー {} の画面が長時間変化していません。", shown_id(user_id));
    AlertState after = alert_state;
    after.last_alert_ts = now;
    if (record && !record(after)) return AlertOutcome::failed;
    if (!send_email(subject, body, cfg, cfg.dry_run)) return AlertOutcome::failed;
    alert_state.last_alert_ts = now;
    diff_buf.clear();
    return AlertOutcome::sent;
}

AlertOutcome overtime_alert(const Config& cfg, const std::string& user_id, int64_t total_sec, AlertState& alert_state,
                            const DateTime& now, const RecordAlert& record) {
    const int64_t threshold = cfg.overtime_threshold_sec;
    if (threshold <= 0 || !cfg.alert_enabled || total_sec < threshold) return AlertOutcome::quiet;
    if (!cooldown_ok(alert_state, now, cfg.alert_cooldown_sec, AlertKey::last_overtime_ts)) {
        log()->info("残業しきい値超過だがクールダウン中のため抑制");
        return AlertOutcome::suppressed;
    }
    const int64_t h = total_sec / 3600, m = total_sec % 3600 / 60;
    const int64_t th = threshold / 3600, tm = threshold % 3600 / 60;
    log()->warn("残業しきい値超過: 合計 {}h{}m (閾値 {}s)", h, m, threshold);
    const std::string id = shown_id(user_id);
    const std::string subject = fmt::format("[Nordvella] 残業しきい値超過 ({})", id);
    const std::string body = fmt::format(
        "ユーザー {} の本日の合計稼働が {}時間{}分 となり、\n設定しきい値({}時間{}分)を超えました。\n確認時刻: {}", id,
        h, m, th, tm, to_iso(now));
    AlertState after = alert_state;
    after.last_overtime_ts = now;
    if (record && !record(after)) return AlertOutcome::failed;
    if (!send_email(subject, body, cfg, cfg.dry_run)) return AlertOutcome::failed;
    alert_state.last_overtime_ts = now;
    return AlertOutcome::sent;
}

}  // namespace nordvella
