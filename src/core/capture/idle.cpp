#include "core/capture/idle.hpp"

#include <algorithm>
#include <exception>

#include "core/util/logging.hpp"
#include "platform/idle.hpp"

namespace nordvella {

IdleTime::IdleTime(Source source) : source_(std::move(source)) {}

std::optional<double> IdleTime::seconds_since_last_input() {
    if (unavailable_.load()) return std::nullopt;
    try {
        const std::optional<double> seconds = source_();
        if (!seconds) return std::nullopt;
        return std::max(*seconds, 0.0);
    } catch (const std::exception& e) {
        unavailable_.store(true);
        get_logger("nordvella.idle")->debug("無操作時間を取得できません(以後スキップ): {}", e.what());
    } catch (...) {
        unavailable_.store(true);
        get_logger("nordvella.idle")->debug("無操作時間を取得できません(以後スキップ): {}", "unknown failure");
    }
    return std::nullopt;
}

std::optional<double> seconds_since_last_input() {
    static IdleTime idle(platform_idle_seconds);
    const std::optional<double> seconds = idle.seconds_since_last_input();
    if (const std::string warning = take_platform_idle_warning(); !warning.empty())
        get_logger("nordvella.idle")->warn("{}", warning);
    return seconds;
}

}  // namespace nordvella
