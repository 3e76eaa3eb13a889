#include "core/sync.hpp"

namespace nordvella {

std::string upload_records(const std::string&, const std::string&, const std::string&, const std::string&, bool) {
    return "";
}
int purge_remote_old(const std::string&, const std::string&, int64_t, bool) { return 0; }

}  // namespace nordvella
