#include "core/cloud.hpp"

namespace nordvella {

const std::string DEFAULT_API_BASE = NORDVELLA_DEFAULT_API_BASE;
std::string resolve_default_api_base() { return DEFAULT_API_BASE; }
nlohmann::json CloudClient::login(const std::string&, const std::string&, const std::string&) {
    throw CloudError("the cloud client is not built yet");
}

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
