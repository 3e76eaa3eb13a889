#include "core/config/brand.hpp"

#include <atomic>
#include <filesystem>

#include "core/util/textutil.hpp"
#include "platform/system.hpp"

namespace nordvella {

namespace {
std::atomic<bool> g_packaged{false};
}

void set_packaged_mode(bool on) { g_packaged = on; }
bool packaged_mode() { return g_packaged; }

bool edition_is_ambervoyle(const std::optional<std::string>& brand_env, bool packaged, const std::string& exe_name) {
    const std::string brand = to_lower_ascii(trim(brand_env.value_or("")));
    if (!brand.empty()) return brand == "ambervoyle";
    if (packaged) {
        // File name without its last extension.
        const std::string stem = to_lower_ascii(std::filesystem::path(exe_name).stem().string());
        return starts_with(stem, "ambervoyle");
    }
    return false;
}

bool is_ambervoyle() {
    const bool packaged = packaged_mode();
    return edition_is_ambervoyle(get_env("NORDVELLA_BRAND"), packaged,
                                 packaged ? std::filesystem::path(executable_path()).filename().string() : "");
}

std::string product_name() { return is_ambervoyle() ? "アンバーボイル" : "Nordvella"; }

std::string data_dir_name() { return is_ambervoyle() ? "Ambervoyle" : "Nordvella"; }

}  // namespace nordvella
