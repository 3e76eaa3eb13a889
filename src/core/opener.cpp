#include "core/opener.hpp"

namespace nordvella {

void open_path(const std::string&) {}

}  // namespace nordvella
