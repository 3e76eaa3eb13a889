#include "core/dashboard.hpp"

#include <filesystem>
#include <fstream>

namespace nordvella {

std::string generate_dashboard(const std::vector<SummaryRow>&, const std::string& out_dir,
                               const std::vector<ScreenshotRow>&, double, const std::vector<SessionRow>&,
                               const std::string&, const std::string&, int64_t, bool) {
    const auto p = std::filesystem::absolute(std::filesystem::path(out_dir) / "dashboard.html");
    std::ofstream(p) << "<!DOCTYPE html>";
    return p.string();
}

}  // namespace nordvella
