#include "core/manual.hpp"

#include <filesystem>
#include <fstream>

namespace nordvella {

std::string write_manual(const std::string& out_dir) {
    std::filesystem::create_directories(out_dir);
    const auto p = std::filesystem::absolute(std::filesystem::path(out_dir) / "manual.html");
    std::ofstream(p) << "<!DOCTYPE html>";
    return p.string();
}
std::string open_manual(const std::string& out_dir) { return write_manual(out_dir); }

}  // namespace nordvella
