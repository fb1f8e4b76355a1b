// The Carrier's session beside a control session: its container settings,
// its pending kiosk-password questions, and its handlers of the control
// session's Carrier messages (browser session dials, file transfers, kiosk
// passwords). It reaches the control session only through its ControlPort.
#pragma once

#include <memory>
#include <string>

#include "carrier/engine.hpp"
#include "carrier/kiosk.hpp"
#include "extender/control.hpp"

namespace orv::carrier {

class CarrierSession final : public extender::CarrierHooks, public std::enable_shared_from_this<CarrierSession> {
 public:
  // One per control session; `settings` as the program read them (empty:
  // no container engine, as in the Extender).
  static std::shared_ptr<CarrierSession> Create(EngineSettings settings);

  const EngineSettings& Settings() const { return settings_; }

  // ---- the control session's Carrier messages ----
  // A browser session dial: finds or launches the session's container and
  // relays the dial to it (in a task of its own).
  void OnCarrierDial(std::shared_ptr<extender::ControlPort> control, extender_protocol::CarrierDialRequest req,
                     std::shared_ptr<void> slot) override;
  void OnFileTransfer(std::shared_ptr<extender::ControlPort> control, uint8_t type, std::string payload,
                      std::shared_ptr<void> slot) override;
  void OnKioskPasswordResponse(const std::string& payload) override;
  // Images of the running browser containers, joined with "," (empty
  // unless the container runtime is "docker" or "podman").
  awaitable<std::string> ContainerImagesInUse() override;

  // The handler of a carrier dial (`slot` held until its relay has been
  // answered).
  awaitable<void> ProcessCarrierDialRequest(std::shared_ptr<extender::ControlPort> control,
                                            extender_protocol::CarrierDialRequest req, std::shared_ptr<void> slot);
  // Asks the server for a container session's kiosk password and waits.
  awaitable<Result<std::string>> ResolveKioskPassword(std::shared_ptr<extender::ControlPort> control,
                                                      std::string sessionID);

 private:
  explicit CarrierSession(EngineSettings settings) : settings_(std::move(settings)) {}
  // The relay part of a carrier dial, once its container is known, at
  // `place`.
  awaitable<void> carrierRelay(std::shared_ptr<extender::ControlPort> control,
                               extender_protocol::CarrierDialRequest req, std::string containerID,
                               platform::Place place, std::shared_ptr<void> slot);

  const EngineSettings settings_;
  CredRequestsCache kioskCredsRequests_;
};

}  // namespace orv::carrier
