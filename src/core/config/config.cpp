#include "core/config/config.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/records/sqlite.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/errors.hpp"
#include "core/util/jsonread.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "platform/system.hpp"

namespace nordvella {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

Logger log() { return get_logger("src.config"); }

using FieldRef = std::variant<std::string Config::*, int64_t Config::*, bool Config::*, double Config::*>;

struct Field {
    const char* name;
    FieldRef ref;
};

// Declaration order: the environment is applied in it and the default map lists it.
const Field FIELDS[] = {
    {"user_id", &Config::user_id},
    {"capture_interval_sec", &Config::capture_interval_sec},
    {"capture_jitter_sec", &Config::capture_jitter_sec},
    {"retention_days", &Config::retention_days},
    {"dry_run", &Config::dry_run},
    {"blur_enabled", &Config::blur_enabled},
    {"blur_strength", &Config::blur_strength},
    {"screenshot_dir", &Config::screenshot_dir},
    {"drive_remote", &Config::drive_remote},
    {"drive_dir", &Config::drive_dir},
    {"alert_enabled", &Config::alert_enabled},
    {"alert_source", &Config::alert_source},
    {"alert_email", &Config::alert_email},
    {"smtp_host", &Config::smtp_host},
    {"smtp_port", &Config::smtp_port},
    {"smtp_user", &Config::smtp_user},
    {"smtp_pass", &Config::smtp_pass},
    {"no_change_threshold", &Config::no_change_threshold},
    {"no_change_count", &Config::no_change_count},
    {"alert_cooldown_sec", &Config::alert_cooldown_sec},
    {"overtime_threshold_sec", &Config::overtime_threshold_sec},
    {"work_start", &Config::work_start},
    {"work_end", &Config::work_end},
    {"standard_workday_sec", &Config::standard_workday_sec},
    {"db_path", &Config::db_path},
    {"role", &Config::role},
    {"aggregate_interval_sec", &Config::aggregate_interval_sec},
    {"gallery_days", &Config::gallery_days},
    {"api_base", &Config::api_base},
    {"api_email", &Config::api_email},
    {"api_token", &Config::api_token},
    {"autostart", &Config::autostart},
    {"idle_prompt_min", &Config::idle_prompt_min},
    {"away_on_lock", &Config::away_on_lock},
    {"auto_leave_at_work_end", &Config::auto_leave_at_work_end},
    {"setup_window", &Config::setup_window},
};

bool is_secret(std::string_view name) { return name == "smtp_pass" || name == "api_token"; }

// Name of a JSON value's type, as the conversion messages show it.
std::string type_name(const json& v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer() || v.is_number_unsigned()) return "int";
    if (v.is_number_float()) return "float";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    return "dict";
}

// Text fields take any value: strings as they are, other scalars as their JSON text, null as empty text.
std::string to_text(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// Value in the quoted form of the debug line.
std::string repr_of(const Config& cfg, const FieldRef& ref) {
    return std::visit(
        [&](auto member) -> std::string {
            const auto& v = cfg.*member;
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return repr_text(v);
            else if constexpr (std::is_same_v<T, bool>) return py_bool(v);
            else if constexpr (std::is_same_v<T, double>) return json(v).dump();
            else return std::to_string(v);
        },
        ref);
}

void set_field(Config& cfg, const FieldRef& ref, const json& value) {
    std::visit(
        [&](auto member) {
            using T = std::decay_t<decltype(cfg.*member)>;
            if constexpr (std::is_same_v<T, std::string>) cfg.*member = to_text(value);
            else if constexpr (std::is_same_v<T, bool>) cfg.*member = parse_bool(value);
            else if constexpr (std::is_same_v<T, double>) cfg.*member = parse_float(value);
            else cfg.*member = parse_int(value);
        },
        ref);
}

json field_value(const Config& cfg, const FieldRef& ref) {
    return std::visit([&](auto member) { return json(cfg.*member); }, ref);
}

const Field* find_field(std::string_view name) {
    for (const auto& f : FIELDS)
        if (name == f.name) return &f;
    return nullptr;
}

// ---- Rules: what a value must be for the program to use it. Messages name the field by its label and its key. ----

using Message = std::optional<std::string>;

Message refuse(const char* label, const char* field, std::string_view what) {
    return fmt::format("{}（{}）{}", label, field, what);
}

bool has_control(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool has_blank(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

Message whole_in(int64_t v, int64_t low, int64_t high, const char* label, const char* field, const char* unit) {
    if (v >= low && v <= high) return std::nullopt;
    return refuse(label, field, fmt::format("は {}〜{} {}の整数にしてください", low, high, unit));
}

}  // namespace

std::optional<int> clock_minutes(std::string_view t) {
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return std::nullopt;
    int hour = 0, minute = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == colon) continue;
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        (i < colon ? hour : minute) = (i < colon ? hour : minute) * 10 + (t[i] - '0');
    }
    if (hour > 23 || minute > 59) return std::nullopt;
    return hour * 60 + minute;
}

namespace {

Message clock_rule(const std::string& v, const char* label, const char* field) {
    if (clock_minutes(v)) return std::nullopt;
    return refuse(label, field, "は HH:MM（00:00〜23:59）で入力してください");
}

Message check_user_id(const Config& c) {
    const std::string v = trim(c.user_id);
    if (v.empty()) return refuse("ユーザーID", "user_id", "を入力してください");
    if (has_control(c.user_id)) return refuse("ユーザーID", "user_id", "に制御文字は使えません");
    if (c.user_id.size() > 128) return refuse("ユーザーID", "user_id", "が長すぎます");
    return std::nullopt;
}

Message check_interval(const Config& c) {
    return whole_in(c.capture_interval_sec, 1, 86400, "撮影間隔", "capture_interval_sec", "秒");
}

Message check_jitter(const Config& c) {
    return whole_in(c.capture_jitter_sec, 0, 86400, "撮影間隔のゆらぎ", "capture_jitter_sec", "秒");
}

Message check_blur_strength(const Config& c) {
    return whole_in(c.blur_strength, 1, 256, "ぼかしの強さ", "blur_strength", "");
}

Message check_drive_remote(const Config& c) {
    const std::string& v = c.drive_remote;
    // "," and "=" would hand rclone backend options inside the remote's name.
    if (has_control(v) || v.find_first_of(":/\\,=") != std::string::npos || v.size() > 200)
        return refuse("リモート名", "drive_remote", "に「:」「/」「\\」「,」「=」や制御文字は使えません");
    return std::nullopt;
}

Message check_drive_dir(const Config& c) {
    const std::string& v = c.drive_dir;
    if (trim(v).empty()) return refuse("共有フォルダ", "drive_dir", "を入力してください");
    bool dot_part = false;
    size_t start = 0;
    while (start <= v.size()) {
        const size_t end = std::min(v.find_first_of("/\\", start), v.size());
        const std::string_view part = std::string_view(v).substr(start, end - start);
        if (part == "." || part == "..") dot_part = true;
        start = end + 1;
    }
    if (dot_part || has_control(v) || v.size() > 500)
        return refuse("共有フォルダ", "drive_dir", "に「.」「..」の段や制御文字は使えません");
    return std::nullopt;
}

Message check_alert_email(const Config& c) {
    const std::string& v = c.alert_email;
    if (v.empty()) return std::nullopt;
    const size_t at = v.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == v.size() || v.find('@', at + 1) != std::string::npos ||
        has_control(v) || has_blank(v) || v.size() > 254)
        return refuse("通知先メールアドレス", "alert_email", "の形式が正しくありません");
    return std::nullopt;
}

Message check_smtp_host(const Config& c) {
    if (has_control(c.smtp_host) || has_blank(c.smtp_host) || c.smtp_host.size() > 253)
        return refuse("SMTPサーバー", "smtp_host", "に空白や制御文字は使えません");
    return std::nullopt;
}

Message check_smtp_port(const Config& c) { return whole_in(c.smtp_port, 1, 65535, "SMTPポート", "smtp_port", ""); }

Message check_smtp_user(const Config& c) {
    if (has_control(c.smtp_user)) return refuse("SMTPユーザー", "smtp_user", "に制御文字は使えません");
    return std::nullopt;
}

Message check_smtp_pass(const Config& c) {
    // The value itself is never part of a message.
    if (c.smtp_pass.find_first_of("\r\n") != std::string::npos)
        return refuse("SMTPパスワード", "smtp_pass", "に改行は使えません");
    return std::nullopt;
}

Message check_idle_prompt(const Config& c) {
    return whole_in(c.idle_prompt_min, 0, 1440, "無操作の確認", "idle_prompt_min", "分");
}

Message check_work_start(const Config& c) { return clock_rule(c.work_start, "始業時刻", "work_start"); }
Message check_work_end(const Config& c) { return clock_rule(c.work_end, "終業時刻", "work_end"); }

struct Rule {
    const char* field;
    Message (*check)(const Config&);
};

const Rule RULES[] = {
    {"user_id", check_user_id},           {"capture_interval_sec", check_interval},
    {"capture_jitter_sec", check_jitter}, {"blur_strength", check_blur_strength},
    {"drive_remote", check_drive_remote}, {"drive_dir", check_drive_dir},
    {"alert_email", check_alert_email},   {"smtp_host", check_smtp_host},
    {"smtp_port", check_smtp_port},       {"smtp_user", check_smtp_user},
    {"smtp_pass", check_smtp_pass},       {"work_start", check_work_start},
    {"work_end", check_work_end},         {"idle_prompt_min", check_idle_prompt},
};

}  // namespace

std::vector<std::string> config_field_names() {
    std::vector<std::string> out;
    for (const auto& f : FIELDS) out.emplace_back(f.name);
    return out;
}

bool is_config_field(std::string_view name) { return find_field(name) != nullptr; }

bool is_secret_field(std::string_view name) { return is_secret(name); }

std::optional<std::string> check_field(std::string_view name, const Config& cfg) {
    for (const auto& r : RULES)
        if (name == r.field) return r.check(cfg);
    return std::nullopt;
}

std::vector<std::string> check_config(const Config& cfg) {
    std::vector<std::string> out;
    for (const auto& f : FIELDS)
        if (auto m = check_field(f.name, cfg)) out.push_back(std::move(*m));
    const auto start = clock_minutes(cfg.work_start);
    const auto end = clock_minutes(cfg.work_end);
    if (start && end && *end < *start)
        out.push_back("終業時刻（work_end）は始業時刻（work_start）より後にしてください");
    return out;
}

void set_config_field(Config& cfg, std::string_view name, const nlohmann::json& value) {
    const Field* f = find_field(name);
    if (!f) throw ConversionError(fmt::format("設定項目ではありません: {}", repr_text(std::string(name))));
    set_field(cfg, f->ref, value);
}

bool parse_bool(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>() != 0;
    if (v.is_string()) {
        const std::string s = to_lower_ascii(trim(v.get<std::string>()));
        if (s == "1" || s == "true" || s == "yes") return true;
        if (s == "0" || s == "false" || s == "no") return false;
        throw ConversionError("bool として解釈できない値: " + repr_text(v.get<std::string>()));
    }
    throw ConversionError("bool への変換非対応型: " + type_name(v));
}

int64_t parse_int(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_unsigned()) {
        const auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            throw ConversionError("整数の範囲を超えています: " + v.dump());
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            throw ConversionError("整数に変換できない値: " + v.dump());
        return static_cast<int64_t>(std::trunc(d));
    }
    if (v.is_string()) {
        if (const auto out = parse_whole_number(trim(v.get<std::string>()))) return *out;
        throw ConversionError("整数として解釈できない値: " + repr_text(v.get<std::string>()));
    }
    throw ConversionError("整数への変換非対応型: " + type_name(v));
}

double parse_float(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
        if (const auto out = parse_real_number(trim(v.get<std::string>()))) return *out;
        throw ConversionError("実数として解釈できない値: " + repr_text(v.get<std::string>()));
    }
    throw ConversionError("実数への変換非対応型: " + type_name(v));
}

namespace {

// Field names the organisation fixed, and the attempts to change them that were ignored (for one log line).
struct Locks {
    std::vector<std::string> fields;
    std::vector<std::string> ignored;

    bool has(std::string_view name) const { return std::find(fields.begin(), fields.end(), name) != fields.end(); }
    // Records `source` when `value` would have changed the locked field.
    void ignore(const Config& cfg, const Field& f, const json& value, const std::string& source) {
        Config trial = cfg;
        try {
            set_field(trial, f.ref, value);
            if (field_value(trial, f.ref) == field_value(cfg, f.ref)) return;
        } catch (const ConversionError&) {
        }
        ignored.push_back(source);
    }
};

// Stores `value` into the field unless it breaks the field's rule; returns the rule's message when it does.
std::optional<std::string> store_checked(Config& cfg, const Field& f, const json& value) {
    Config trial = cfg;
    set_field(trial, f.ref, value);
    if (auto message = check_field(f.name, trial)) return message;
    cfg = std::move(trial);
    return std::nullopt;
}

void apply_env(Config& cfg, Locks* locks) {
    for (const auto& f : FIELDS) {
        const std::string var = "NORDVELLA_" + to_upper_ascii(f.name);
        const auto text = get_env(var.c_str());
        if (!text) continue;
        if (locks && locks->has(f.name)) {
            locks->ignore(cfg, f, json(*text), "環境変数 " + var);
            continue;
        }
        try {
            if (auto message = store_checked(cfg, f, json(*text))) {
                log()->warn("環境変数 {} の値を使えません（スキップ）: {}", var, *message);
                continue;
            }
            if (!is_secret(f.name)) log()->debug("環境変数 {} で {} を上書き: {}", var, f.name, repr_of(cfg, f.ref));
        } catch (const ConversionError& e) {
            log()->warn("環境変数 {} の変換失敗（スキップ）: {}", var, e.what());
        }
    }
}

}  // namespace

Config& apply_env_overrides(Config& cfg) {
    apply_env(cfg, nullptr);
    return cfg;
}

std::string system_config_path(const std::string& fixed_path) {
    std::error_code ec;
    const auto env = get_env("NORDVELLA_SYSTEM_CONFIG");
    // Where the administrator's file exists, nobody can steer the program away from it (and from its locks).
    if (!fixed_path.empty() && fs::exists(fixed_path, ec)) {
        static std::atomic<bool> warned{false};
        if (env && *env != fixed_path && !warned.exchange(true))
            log()->warn("NORDVELLA_SYSTEM_CONFIG は無視します（{} があるため）", fixed_path);
        return fixed_path;
    }
    if (env) return *env;
    return fixed_path;
}

std::string system_config_path() { return system_config_path(system_settings_file()); }

namespace {

constexpr std::uintmax_t CONFIG_FILE_MAX_BYTES = 1024 * 1024;

// One configuration file as a JSON object; nothing (with the error line) when it cannot be read as one. `where` names
// the file in the error line of the system-wide file.
std::optional<json> read_config_doc(const std::string& path, const std::string& where) {
    try {
        // A settings file is a few kilobytes; a huge one is a mistake or an attack, never worth the memory.
        if (fs::file_size(path) > CONFIG_FILE_MAX_BYTES)
            throw std::runtime_error(fmt::format("ファイルが大きすぎます（{} バイトまで）", CONFIG_FILE_MAX_BYTES));
        const std::string bytes = read_file(path);
        if (!is_valid_utf8(bytes)) throw std::runtime_error("UTF-8 として読めないバイト列です");
        json doc = parse_outside_json(bytes);
        if (!doc.is_object()) throw std::runtime_error("トップレベルが JSON オブジェクトではありません");
        return doc;
    } catch (const std::exception& e) {
        log()->error("config.json 読み込み失敗（既定値を使用）: {}{}", where, e.what());
        return std::nullopt;
    }
}

// Applies one file's members over `cfg`; a member of a locked field only counts as ignored.
void apply_config_doc(Config& cfg, const json& doc, Locks* locks) {
    for (const auto& f : FIELDS) {
        auto it = doc.find(f.name);
        if (it == doc.end()) continue;
        if (locks && locks->has(f.name)) {
            locks->ignore(cfg, f, *it, std::string("config.json の ") + f.name);
            continue;
        }
        try {
            if (auto message = store_checked(cfg, f, *it))
                log()->warn("config.json フィールド {} の値を使えません（既定値を使用）: {}", f.name, *message);
        } catch (const ConversionError& e) {
            log()->warn("config.json フィールド {} の変換失敗（既定値を使用）: {}", f.name, e.what());
        }
    }
}

// The fields named by the system file's "locked" member; `report` logs what cannot be used (once per start).
std::vector<std::string> read_locks(const json& doc, bool report) {
    std::vector<std::string> out;
    const auto it = doc.find("locked");
    if (it == doc.end()) return out;
    if (!it->is_array()) {
        if (report) log()->warn("システム共通の設定の locked は項目名の配列にしてください（無視します）");
        return out;
    }
    std::vector<std::string> unknown;
    for (const auto& name : *it) {
        if (name.is_string() && is_config_field(name.get<std::string>())) continue;
        unknown.push_back(name.is_string() ? repr_text(name.get<std::string>()) : name.dump());
    }
    if (report && !unknown.empty()) {
        std::string names;
        for (const auto& u : unknown) names += (names.empty() ? "" : ", ") + u;
        log()->warn("システム共通の設定の locked に設定項目ではない名前があります（無視します）: {}", names);
    }
    for (const auto& f : FIELDS)
        for (const auto& name : *it)
            if (name.is_string() && name.get<std::string>() == f.name) {
                out.emplace_back(f.name);
                break;
            }
    return out;
}

struct SystemLayer {
    Config cfg;  // the built-in defaults with the administrator's defaults for every user of this machine over them
    std::vector<std::string> locked;
    bool sets_user_id = false;
};

// The login name as a user id: control characters dropped, blanks at either end trimmed; `fallback` when what is
// left breaks the user_id rule.
std::string login_id_or(const std::string& fallback, const std::string& login) {
    std::string text;
    for (const char ch : login)
        if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) text += ch;
    Config trial;
    trial.user_id = trim(text);
    if (!is_valid_utf8(trial.user_id) || check_field("user_id", trial)) return fallback;
    return trial.user_id;
}

SystemLayer read_system_layer(bool report) {
    SystemLayer layer;
    std::error_code ec;
    const std::string system_path = system_config_path();
    if (!system_path.empty() && fs::is_regular_file(system_path, ec)) {
        if (report) log()->info("システム共通の設定を読み込みます: {}", system_path);
        if (const auto doc = read_config_doc(system_path, system_path + ": ")) {
            apply_config_doc(layer.cfg, *doc, nullptr);
            layer.locked = read_locks(*doc, report);
            layer.sets_user_id = doc->contains("user_id");
        }
    }
    return layer;
}

}  // namespace

Config load_config(const std::string& path) {
    SystemLayer system = read_system_layer(true);
    Locks locks{system.locked, {}};
    Config cfg = std::move(system.cfg);
    bool user_id_given = system.sets_user_id || get_env("NORDVELLA_USER_ID").has_value();
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        if (const auto doc = read_config_doc(path, "")) {
            apply_config_doc(cfg, *doc, &locks);
            user_id_given = user_id_given || doc->contains("user_id");
        }
    } else {
        log()->info("config.json が見つかりません。既定値で動作します: {}", path);
    }
    apply_env(cfg, &locks);
    if (!user_id_given) {
        cfg.user_id = default_user_id(cfg.db_path, login_name());
        log()->info("user_id が設定されていないため {} を使います", cfg.user_id);
    }
    if (!locks.ignored.empty()) {
        std::string sources;
        for (const auto& s : locks.ignored) sources += (sources.empty() ? "" : ", ") + s;
        log()->warn("組織の設定で固定された項目のため無視しました: {}", sources);
    }
    return cfg;
}

std::string default_user_id(const std::string& db_path, const std::string& login) {
    const std::string fallback = Config{}.user_id;
    std::error_code ec;
    if (fs::exists(u8path(db_path), ec) || ec) {
        // Records made under an id stay under it: the id of their latest session, or the old default.
        try {
            sql::Db db(db_path, 5000, true);
            sql::Stmt st(db, "SELECT user_id FROM sessions ORDER BY id DESC LIMIT 1");
            if (!st.step()) return login_id_or(fallback, login);
            Config trial;
            trial.user_id = st.get_text(0);
            return check_field("user_id", trial) ? fallback : trial.user_id;
        } catch (const std::exception& e) {
            log()->warn("記録DBを読めないため user_id は {} のままにします: {}", fallback, e.what());
            return fallback;
        }
    }
    return login_id_or(fallback, login);
}

std::vector<std::string> locked_fields() { return read_system_layer(false).locked; }

nlohmann::ordered_json config_to_map(const Config& cfg) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& f : FIELDS) map[f.name] = field_value(cfg, f.ref);
    return map;
}

nlohmann::ordered_json default_config_map() { return config_to_map(Config{}); }

nlohmann::ordered_json system_default_config_map() { return config_to_map(read_system_layer(false).cfg); }

std::string config_file_text(const nlohmann::ordered_json& map) {
    return map.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_config_file(const std::string& path, const nlohmann::ordered_json& map) {
    const std::string text = config_file_text(map);
    const fs::path target(path);
    if (target.has_parent_path()) fs::create_directories(target.parent_path());
    write_file_atomically(path, text);
}

bool is_admin(const Config& cfg) { return to_lower_ascii(cfg.role) == "admin"; }

bool alerts_from_admin(const Config& cfg) { return to_lower_ascii(trim(cfg.alert_source)) == "admin"; }

}  // namespace nordvella
