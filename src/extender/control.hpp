// The seam between the control session (Client) and the Carrier's session
// beside it. The Carrier sees the control session only through ControlPort:
// write a control message, dial a relay or a transfer WebSocket, the limits it
// works within. The control session hands the Carrier's messages to
// CarrierHooks, which the Carrier implements; the program wires the two.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "misc/error.hpp"
#include "platform/asio.hpp"
#include "platform/runtime.hpp"

namespace orv::extender_protocol {
struct CarrierDialRequest;
}
namespace orv::extenderutil {
class ExtenderTransport;
}

namespace orv::extender {

// What the Carrier works within, fixed for a control session.
struct ControlLimits {
  std::string BaseURL;  // the server service's WebSocket URL
  std::string ClientID, ClientSecret;
  int64_t MaxBufferSize = 0;
  int64_t MaxFileSize = 0;
  int32_t TriggerDelay = 0;  // ms
  bool CarrierFileTransferEnabled = false;
};

// A relayed connection as the Carrier sees it.
class RelayedConnection {
 public:
  virtual ~RelayedConnection() = default;
  virtual bool isClosed() const = 0;
};

// The control session, for the Carrier.
class ControlPort {
 public:
  virtual ~ControlPort() = default;
  virtual const ControlLimits& Limits() const = 0;
  // Writes one control message (an encoded record) on the control connection.
  virtual awaitable<Error> WriteControlMessage(uint8_t type, std::string_view record) = 0;
  // Answers a dial with a failure (a plain dial reply).
  virtual awaitable<Error> SendDialStatus(std::string id, std::string status) = 0;
  // Dials like a server's dial, answering it with the Carrier's dial reply,
  // and starts its relay; nothing when the dial failed and was answered.
  // (`place`: where the relay lives; by default where the dial runs)
  virtual awaitable<std::shared_ptr<RelayedConnection>> StartRelay(std::string id, std::string network,
                                                                   std::string address,
                                                                   std::optional<platform::Place> place) = 0;
  // A WebSocket to `url` on a strand of its own, with the session's TLS
  // settings and cookie.
  virtual awaitable<Result<std::unique_ptr<extenderutil::ExtenderTransport>>> DialServer(std::string url) = 0;
};

// The Carrier's handlers of the control session's messages. Each that takes
// `slot` (the request's place among those in flight) runs in a task of its
// own holding it, and holds `control`.
class CarrierHooks {
 public:
  virtual ~CarrierHooks() = default;
  virtual void OnCarrierDial(std::shared_ptr<ControlPort> control, extender_protocol::CarrierDialRequest req,
                             std::shared_ptr<void> slot) = 0;
  // The file-transfer messages (their payloads still encoded).
  virtual void OnFileTransfer(std::shared_ptr<ControlPort> control, uint8_t type, std::string payload,
                              std::shared_ptr<void> slot) = 0;
  // A kiosk password answer (its payload still encoded); never blocks.
  virtual void OnKioskPasswordResponse(const std::string& payload) = 0;
  // Images of the running browser containers, joined with ",".
  virtual awaitable<std::string> ContainerImagesInUse() = 0;
};

}  // namespace orv::extender
