// The two editions: Nordvella (default) and Ambervoyle.
#pragma once

#include <optional>
#include <string>

namespace nordvella {

// Packaged mode: the launcher of a packaged build switches it on before anything else runs.
void set_packaged_mode(bool on);
bool packaged_mode();

bool is_ambervoyle();
std::string product_name();
std::string data_dir_name();

// The rule itself: NORDVELLA_BRAND (nullopt when unset), packaged mode and the executable's file name.
bool edition_is_ambervoyle(const std::optional<std::string>& brand_env, bool packaged, const std::string& exe_name);

}  // namespace nordvella
