#include "session/application.hpp"

#include "core/delivery/cloud_client.hpp"

namespace nordvella {

Application::Application() = default;
Application::~Application() = default;

}  // namespace nordvella
