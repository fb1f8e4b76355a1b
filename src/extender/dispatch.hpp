// The dispatch loop's decisions on one control message of the server: how it
// is decoded and checked, whether it takes a place among the requests in
// flight, and which action it gets. The actions are an interface, so that
// the decisions run against a fake as well as against the control session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "extender_protocol/extender_protocol.hpp"
#include "platform/asio.hpp"

namespace orv::extender {

class CarrierHooks;
class ControlPort;

class DispatchActions {
 public:
  virtual ~DispatchActions() = default;
  // A place among the requests in flight, held by the task that handles the
  // request; empty when every place is taken.
  virtual std::shared_ptr<void> TakeRequestSlot() = 0;
  // A dial, in a task of its own.
  virtual void Dial(extender_protocol::DialRequest req, std::shared_ptr<void> slot) = 0;
  // A dial past the limit, answered at once (the loop waits for it).
  virtual awaitable<void> RefuseDial(std::string id) = 0;
  // An upgrade upload, read from this same connection (the loop waits).
  virtual awaitable<void> UpgradeUpload(extender_protocol::UpgradeUploadRequest req) = 0;
  // The Carrier's handlers, if this session has them, and the session as
  // they see it.
  virtual CarrierHooks* Carrier() = 0;
  virtual std::shared_ptr<ControlPort> Control() = 0;
};

// Decodes, checks and acts on one control message; the log lines of a
// message dropped are written here.
awaitable<void> DispatchControlMessage(uint8_t type, std::string payload, DispatchActions& act);

}  // namespace orv::extender
