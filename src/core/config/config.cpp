#include "core/config/config.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/util/atomic_file.hpp"
#include "core/util/errors.hpp"
#include "core/util/jsonread.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"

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

}  // namespace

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

Config& apply_env_overrides(Config& cfg) {
    for (const auto& f : FIELDS) {
        const std::string var = "NORDVELLA_" + to_upper_ascii(f.name);
        const auto text = get_env(var.c_str());
        if (!text) continue;
        try {
            set_field(cfg, f.ref, json(*text));
            if (!is_secret(f.name)) log()->debug("環境変数 {} で {} を上書き: {}", var, f.name, repr_of(cfg, f.ref));
        } catch (const ConversionError& e) {
            log()->warn("環境変数 {} の変換失敗（スキップ）: {}", var, e.what());
        }
    }
    return cfg;
}

std::string system_config_path() {
    if (const auto env = get_env("NORDVELLA_SYSTEM_CONFIG")) return *env;
#ifdef _WIN32
    return "";
#else
    return "/etc/nordvella/config.json";
#endif
}

namespace {

// Reads one configuration file over `cfg`. A file that cannot be read as a JSON object changes nothing: the fields
// keep what the layers below gave them. `where` names the file in the error line of the system-wide file.
void read_config_layer(Config& cfg, const std::string& path, const std::string& where) {
    const Config before = cfg;
    try {
        const std::string bytes = read_file(path);
        if (!is_valid_utf8(bytes)) throw std::runtime_error("UTF-8 として読めないバイト列です");
        const json doc = parse_outside_json(bytes);
        if (!doc.is_object()) throw std::runtime_error("トップレベルが JSON オブジェクトではありません");
        for (const auto& f : FIELDS) {
            auto it = doc.find(f.name);
            if (it == doc.end()) continue;
            try {
                set_field(cfg, f.ref, *it);
            } catch (const ConversionError& e) {
                log()->warn("config.json フィールド {} の変換失敗（既定値を使用）: {}", f.name, e.what());
            }
        }
    } catch (const std::exception& e) {
        cfg = before;
        log()->error("config.json 読み込み失敗（既定値を使用）: {}{}", where, e.what());
    }
}

// The built-in defaults with the administrator's defaults for every user of this machine over them.
Config system_defaults() {
    Config cfg;
    std::error_code ec;
    const std::string system_path = system_config_path();
    if (!system_path.empty() && fs::is_regular_file(system_path, ec)) {
        log()->info("システム共通の設定を読み込みます: {}", system_path);
        read_config_layer(cfg, system_path, system_path + ": ");
    }
    return cfg;
}

}  // namespace

Config load_config(const std::string& path) {
    Config cfg = system_defaults();
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        read_config_layer(cfg, path, "");
    } else {
        log()->info("config.json が見つかりません。既定値で動作します: {}", path);
    }
    apply_env_overrides(cfg);
    return cfg;
}

nlohmann::ordered_json config_to_map(const Config& cfg) {
    nlohmann::ordered_json map = nlohmann::ordered_json::object();
    for (const auto& f : FIELDS) map[f.name] = field_value(cfg, f.ref);
    return map;
}

nlohmann::ordered_json default_config_map() { return config_to_map(Config{}); }

nlohmann::ordered_json system_default_config_map() { return config_to_map(system_defaults()); }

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
