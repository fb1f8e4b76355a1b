// The session parameters the start-up sequence reads from the settings.
#pragma once

#include <string>

#include "extender/client.hpp"

namespace orv::agent {

// Fills the settings-dependent fields of the session parameters with their
// defaults and clamps (BaseURL, Protocol, ServiceIdentifier, Cookie and CSR
// are left to the service list). Logs "Using config file <path>" after the
// file-transfer values. `dockerVersion` is the container engine's version
// (the Carrier), empty in the Extender.
extender::ClientParameters ReadClientParameters(const std::string& dockerVersion);

}  // namespace orv::agent
