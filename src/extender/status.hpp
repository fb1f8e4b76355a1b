// Status reports of the agent.
#pragma once

#include <string>
#include <string_view>

#include "extender/client.hpp"
#include "extender/settings.hpp"
#include "extender_protocol/extender_protocol.hpp"

namespace orv::extender {

// A whole number of GB from a threshold text ("5GB", "2TB", "7"); 5 when the
// text cannot be read (logged).
int64_t ParseThreshold(std::string_view text);

// The status record for a client, from fresh host statistics and `s`.
Result<extender_protocol::StatusMessageRequest_v6> BuildStatusMessage(Client& c, const StatusSettings& s,
                                                                      const std::string& text, StatusKind kind);

// The periodic status report to every connection of every service (HA or
// not), every CurrentStatusSettings().reportingInterval seconds; runs until
// the process ends (returns at once when disabled).
awaitable<void> startStatusReporting();

}  // namespace orv::extender
