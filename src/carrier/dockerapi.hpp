// The docker engine's API, asked over its local socket for the images of
// the running containers (the status report of a docker Carrier).
#pragma once

#include <string>
#include <vector>

#include "misc/error.hpp"
#include "platform/asio.hpp"

namespace orv::carrier {

// Distinct image references of the engine's running containers; any error is
// logged and gives an empty list. The API client is made once per process
// from the environment (DOCKER_HOST, DOCKER_API_VERSION) and negotiates the
// API version with the engine unless DOCKER_API_VERSION fixes it.
awaitable<std::vector<std::string>> GetDockerImagesInUse();

// Forgets the process's API client (tests change the environment).
void ResetDockerClientForTesting();

}  // namespace orv::carrier
