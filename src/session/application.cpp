#include "session/application.hpp"

#include "core/delivery/cloud.hpp"

namespace nordvella {

Application::Application() = default;
Application::~Application() = default;

}  // namespace nordvella
