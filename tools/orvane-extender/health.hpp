// What the program adds to the metrics endpoint: the series only it knows
// (build values, control sessions) and the readiness check of /ready.
#pragma once

#include "metrics/server.hpp"

namespace orv::agent {

// Registers the program's series in the agent's registry (once) and returns
// the health checks to serve.
metrics::HealthChecks AgentHealthChecks();

}  // namespace orv::agent
