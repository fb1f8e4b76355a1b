// The Carrier's session: browser session dials, the relay to the session's
// container, file transfers, kiosk passwords and the images in use.
#include "carrier/session.hpp"

#include "carrier/dockerapi.hpp"
#include "carrier/envvars.hpp"
#include "carrier/launch.hpp"
#include "carrier/notifier.hpp"
#include "carrier/transfer.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"

namespace orv::carrier {

namespace proto = extender_protocol;
using extender::ControlPort;

std::shared_ptr<CarrierSession> CarrierSession::Create(EngineSettings settings) {
  // The constructor is private, so make_shared cannot reach it. The object has to be owned by a
  // shared_ptr from the start because the handlers call shared_from_this.
  return std::shared_ptr<CarrierSession>(new CarrierSession(std::move(settings)));
}

void CarrierSession::OnCarrierDial(std::shared_ptr<ControlPort> control, proto::CarrierDialRequest req,
                                   std::shared_ptr<void> slot) {
  // Returns to the control session at once. The captured self keeps this object alive until the
  // task first runs; from there the coroutine holds its own reference.
  asio::co_spawn(
      platform::IoExecutor(),
      [self = shared_from_this(), control = std::move(control), req = std::move(req),
       slot = std::move(slot)]() mutable {
        return self->ProcessCarrierDialRequest(std::move(control), std::move(req), std::move(slot));
      },
      orv::detached);
}

void CarrierSession::OnFileTransfer(std::shared_ptr<ControlPort> control, uint8_t type, std::string payload,
                                    std::shared_ptr<void> slot) {
  // Each dispatcher decodes the payload and starts a task of its own, so this call does not wait
  // for the transfer. The slot travels into that task, or is let go at once when the payload
  // cannot be decoded.
  const TransferContext t{std::move(control), settings_.FileTransferDirectory, settings_.Containers.IDs};
  switch (type) {
    case proto::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE:
      DispatchFileDownloadResponse(t, std::move(payload), std::move(slot));
      break;
    case proto::MSG_CARRIER_FILE_UPLOAD_REQUEST:
      DispatchFileUploadRequest(t, std::move(payload), std::move(slot));
      break;
    case proto::MSG_CARRIER_FILE_DELETE_REQUEST:
      DispatchFileDeleteRequest(t, std::move(payload), std::move(slot));
      break;
    default: break;
  }
}

awaitable<void> CarrierSession::ProcessCarrierDialRequest(std::shared_ptr<ControlPort> control,
                                                          proto::CarrierDialRequest req, std::shared_ptr<void> slot) {
  // Not used by name everywhere, but it keeps the session alive across every suspension below.
  auto self = shared_from_this();
  logging::Infof("Connection[%s]: connect to target %s/%s", req.ID, req.Network, req.Address);
  logging::Infof("WebServiceName: %s", req.WebServiceName);
  logging::Infof("WebServiceURL: %s", req.WebServiceURL);
  logging::Infof("SessionID: %s", req.SessionID);
  // Without a service name no container is involved: the address is dialed as the server sent it,
  // and the slot is held until StartRelay returns.
  if (req.WebServiceName.empty()) {
    logging::Warningf("Carrier dialed in, but not a web service request! Address: %s", req.Address);
    (void)co_await control->StartRelay(req.ID, req.Network, req.Address, std::nullopt);
    co_return;
  }
  logging::Infof("Received Web App service request for '%s'", req.WebServiceName);
  const std::string address = req.Address;
  const Engine engine(settings_);
  // The callback holds both the session and the control port, so a password can still be asked for
  // at any point of the launch.
  auto container = co_await FindOrLaunchContainer(engine, req, [self, control](std::string sessionID) {
    return self->ResolveKioskPassword(control, std::move(sessionID));
  });
  if (!container) {
    // The server is told the reason under the same connection ID, and no relay is started.
    logging::Errorf("Connection[%s]: connect to target %s/%s failed: %v", req.ID, req.Network, address,
                    container.error());
    (void)co_await control->SendDialStatus(req.ID, container.error().Text());
    co_return;
  }
  req.Address = Sprintf("127.0.0.1:%d", container->port);
  // the relay is placed now, like a dial: it waits for the container there
  platform::Place place = platform::PlaceConnection();
  // Copied out first because place is moved into the lambda below, and the order in which the
  // arguments of co_spawn are evaluated is not fixed.
  const platform::IoExec ex = place.ex;
  asio::co_spawn(
      ex,
      [self, control, req = std::move(req), id = container->id, place = std::move(place),
       slot = std::move(slot)]() mutable {
        // The slot moves on with the relay, so it stays taken after this coroutine has ended.
        return self->carrierRelay(std::move(control), std::move(req), id, std::move(place), std::move(slot));
      },
      orv::detached);
}

awaitable<void> CarrierSession::carrierRelay(std::shared_ptr<ControlPort> control, proto::CarrierDialRequest req,
                                             std::string containerID, platform::Place place,
                                             std::shared_ptr<void> slot) {
  auto self = shared_from_this();
  (void)co_await WaitForContainerServicesToLaunch(Engine(settings_), containerID);
  // The result of the wait is dropped: the dial is tried whatever it was.
  logging::Debugf("Dialing..");
  auto conn = co_await control->StartRelay(req.ID, req.Network, req.Address, std::move(place));
  // Let go for a failed dial as well, and before the file transfer set-up, so that a long-lived
  // session does not occupy it.
  slot.reset();  // answered
  if (!conn) {
    logging::Errorf("Dial failed");
    co_return;
  }
  // What follows only decides whether the watcher starts. File transfer has to be enabled in the
  // control session's limits and not be disabled in this connection's profile.
  const bool enabled = control->Limits().CarrierFileTransferEnabled;
  logging::Debugf("Filetransfer enabled in Carrier: %v", enabled);
  if (!enabled) co_return;
  // Without profile data nothing tells whether this connection may transfer files, so no watcher
  // is started.
  if (req.ProfileData.empty()) {
    logging::Errorf("Missing dial data, dial failed");
    co_return;
  }
  auto profile = DecodeProfileData(req.ProfileData.View());
  if (profile.error) logging::Errorf("%s", profile.error);
  if (profile.profile.DisableFileTransfers) {
    logging::Infof("Carrier file transfer disabled for connection %s by server's request.", req.ID);
    co_return;
  }
  // The watcher runs in tasks of its own and ends by itself within a few
  // seconds of the relayed connection closing.
  (void)StartFSNotifier(TransferContext{control, settings_.FileTransferDirectory, settings_.Containers.IDs},
                        settings_.IsPodman, req, conn);
}

awaitable<Result<std::string>> CarrierSession::ResolveKioskPassword(std::shared_ptr<ControlPort> control,
                                                                    std::string sessionID) {
  auto self = shared_from_this();
  // The namespace is spelled out because the plain name would find this member function itself.
  // The question is recorded in kioskCredsRequests_, the cache that OnKioskPasswordResponse fills
  // from the server's reply.
  co_return co_await carrier::ResolveKioskPassword(
      kioskCredsRequests_, std::move(sessionID), [control](std::string record) -> awaitable<Error> {
        // The control port lives in the lambda object, not in this coroutine's frame, so the
        // lambda has to outlive the write.
        co_return co_await control->WriteControlMessage(proto::MSG_CARRIER_KIOSK_PASSWORD_REQUEST, record);
      });
}

void CarrierSession::OnKioskPasswordResponse(const std::string& payload) {
  proto::CarrierKioskPasswordResponse r;  // any Version is accepted
  // A reply that cannot be decoded returns before the cache is touched, so it settles no pending
  // question.
  if (Error e = secsh::Unmarshal(payload, r)) {
    logging::Errorf("failed to decode kiosk password response: %v", e);
    return;
  }
  ProcessKioskPasswordResponse(kioskCredsRequests_, r);
}

awaitable<std::string> CarrierSession::ContainerImagesInUse() {
  std::vector<std::string> images;
  // Another runtime, or none, asks no engine and leaves the list empty.
  if (settings_.Runtime == "docker") {
    images = co_await GetDockerImagesInUse();
  } else if (settings_.Runtime == "podman") {
    images = co_await Engine(settings_).ListImagesInUse();
  }
  std::string out;
  for (const auto& i : images) {
    if (!out.empty()) out += ',';
    out += i;
  }
  co_return out;
}

}  // namespace orv::carrier
