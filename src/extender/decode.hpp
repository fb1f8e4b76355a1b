// Decoding of the control messages the dispatch loop hands out.
#pragma once

#include <string>

#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "secsh/marshal.hpp"

namespace orv::extender {

// Decodes a record and checks its version; logs (decodeMsg with the error,
// versionMsg with the version) and returns false when the message is to be
// dropped.
template <class R>
bool DecodeChecked(const std::string& payload, R& rec, const char* decodeMsg, const char* versionMsg) {
  if (Error e = secsh::Unmarshal(payload, rec)) {
    logging::Errorf(decodeMsg, e);
    return false;
  }
  if (!extender_protocol::VersionAccepted(rec)) {
    logging::Errorf(versionMsg, rec.Version);
    return false;
  }
  return true;
}

}  // namespace orv::extender
