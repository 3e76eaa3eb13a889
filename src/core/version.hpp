#pragma once

namespace nordvella {

// The program's version, compared with the one the cloud service announces.
inline constexpr const char* APP_VERSION = "2.1.0";

}  // namespace nordvella
