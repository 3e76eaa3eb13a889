#include "core/config/autostart.hpp"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "core/config/brand.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/logging.hpp"
#include "core/util/textutil.hpp"
#include "platform/system.hpp"

namespace nordvella {

namespace fs = std::filesystem;

namespace {

Logger log() { return get_logger("src.autostart"); }

// Marks the entries this program writes, so that it never removes someone else's file.
constexpr const char* MARKER = "X-Nordvella-Autostart=true";

// A value of the Exec key: quoted when it holds anything but plain path characters, with the characters that the
// desktop entry format reserves escaped; '%' is doubled so it is never read as a field code.
std::string exec_value(const std::string& path) {
    bool plain = !path.empty();
    for (unsigned char c : path)
        if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+')) plain = false;
    if (plain) return path;
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$') out += "\\\\";
        if (c == '\\') out += "\\\\\\";
        if (c == '%') out += '%';
        // Line breaks and tabs as the entry file's string escapes: read back inside the quotes, never a new line.
        if (c == '\n' || c == '\r' || c == '\t') {
            out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// The value of the TryExec key: a plain string, with the string-level escapes.
std::string string_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

bool is_ours(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    try {
        // Our entry is small; a bigger file is not ours.
        if (fs::file_size(file) > 64 * 1024) return false;
        return read_file(path_text(file)).find(MARKER) != std::string::npos;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool autostart_supported() { return desktop_autostart_entries(); }

std::string autostart_dir() {
    const auto xdg = get_env("XDG_CONFIG_HOME");
    fs::path base = xdg && u8path(*xdg).is_absolute() ? u8path(*xdg) : u8path(home_dir()) / ".config";
    return path_text(base / "autostart");
}

std::string autostart_file() { return path_text(u8path(autostart_dir()) / "nordvella.desktop"); }

std::string autostart_entry_text(const std::string& exe_path) {
    const std::string name = product_name();
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" +
           name +
           "\n"
           "Name[ja]=" +
           name +
           "\n"
           "Comment=Starts " +
           name +
           " at login\n"
           "Comment[ja]=ログイン時に " +
           name +
           " を起動します\n"
           "Exec=" +
           exec_value(exe_path) +
           "\n"
           "TryExec=" +
           string_value(exe_path) +
           "\n"
           "Icon=nordvella\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n" +
           MARKER + "\n";
}

bool autostart_enabled() { return autostart_supported() && is_ours(u8path(autostart_file())); }

void set_autostart(bool on, const std::string& exe_path) {
    if (!autostart_supported()) return;
    const fs::path file = u8path(autostart_file());
    if (!on) {
        if (!is_ours(file)) return;
        std::error_code ec;
        fs::remove(file, ec);
        if (ec) throw std::runtime_error(fmt::format("{} を削除できません: {}", path_text(file), ec.message()));
        log()->info("ログイン時の起動を解除: {}", path_text(file));
        return;
    }
    if (exe_path.empty()) throw std::runtime_error("実行ファイルの場所が分かりません");
    const std::string text = autostart_entry_text(exe_path);
    std::error_code ec;
    if (fs::exists(file, ec) && !is_ours(file))
        throw std::runtime_error(fmt::format("{} は別のファイルです(変更しません)", path_text(file)));
    if (is_ours(file) && read_file(path_text(file)) == text) return;
    if (!fs::exists(file.parent_path(), ec)) {
        fs::create_directories(file.parent_path());
        make_owner_only(path_text(file.parent_path()));
    }
    write_file_atomically(path_text(file), text);
    log()->info("ログイン時の起動を設定: {}", path_text(file));
}

void apply_autostart_setting(const Config& cfg) {
    if (!autostart_supported()) return;
    try {
        set_autostart(cfg.autostart, executable_path());
    } catch (const std::exception& e) {
        log()->warn("ログイン時の起動を設定できませんでした: {}", e.what());
    }
}

void save_autostart_setting(bool on, const std::string& config_path) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    std::error_code ec;
    if (fs::exists(u8path(config_path), ec)) {
        const std::string bytes = read_file(config_path);
        if (!is_valid_utf8(bytes)) throw std::runtime_error(config_path + " を読めません(UTF-8 ではありません)");
        doc = nlohmann::ordered_json::parse(bytes, nullptr, false);
        if (doc.is_discarded() || !doc.is_object())
            throw std::runtime_error(config_path + " を読めません(JSON オブジェクトではありません)");
    }
    doc["autostart"] = on;
    write_config_file(config_path, doc);
}

void toggle_autostart(bool on, const std::string& config_path) {
    // The setting first: if it cannot be kept, the next start would undo the entry.
    save_autostart_setting(on, config_path);
    set_autostart(on, executable_path());
}

}  // namespace nordvella
