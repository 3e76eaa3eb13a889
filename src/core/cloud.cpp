#include "core/cloud.hpp"

namespace nordvella {

bool screenshots_enabled_from_state(const std::optional<nlohmann::json>&, bool default_value) { return default_value; }
bool CloudClient::seat(bool, std::optional<std::string>) { return false; }
std::optional<nlohmann::json> CloudClient::heartbeat(std::optional<double>) { return std::nullopt; }
std::optional<nlohmann::json> CloudClient::get_state() { return std::nullopt; }
bool CloudClient::upload_screenshot(const std::string&, std::optional<std::string>, int64_t, double,
                                    const std::string&) {
    return false;
}
int CloudClient::flush_queue(int) { return 0; }
void CloudClient::close() {}
std::unique_ptr<CloudClient> make_client(const Config&) { return nullptr; }

}  // namespace nordvella
