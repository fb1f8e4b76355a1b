// The Carrier's side of the control session: browser session dials, the
// relay to the session's container, kiosk passwords and the images in use.
#include "carrier/dockerapi.hpp"
#include "carrier/envvars.hpp"
#include "carrier/launch.hpp"
#include "carrier/notifier.hpp"
#include "extender/client.hpp"
#include "extender/relay.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "platform/runtime.hpp"

namespace orv::extender {

namespace proto = extender_protocol;

// The engines built in the methods below take their settings from here, so a new engine option has
// to be set in this function to reach them.
carrier::EngineSettings Client::EngineSettings() const {
  carrier::EngineSettings s;
  s.IsPodman = IsPodman;
  s.Runtime = Runtime;
  s.EnablePodmanDebugLogs = EnablePodmanDebugLogs;
  s.BinaryPath = DockerBinaryPath;
  s.CertFileName = DockerContainerCertFileName;
  s.KeyFileName = DockerContainerKeyFileName;
  s.FileTransferDirectory = DockerFileTransferDirectory;
  return s;
}

awaitable<void> Client::processCarrierDialRequest(proto::CarrierDialRequest req, std::shared_ptr<void> slot) {
  auto self = shared_from_this();
  logging::Infof("Connection[%s]: connect to target %s/%s", req.ID, req.Network, req.Address);
  logging::Infof("WebServiceName: %s", req.WebServiceName);
  logging::Infof("WebServiceURL: %s", req.WebServiceURL);
  logging::Infof("SessionID: %s", req.SessionID);
  if (req.WebServiceName.empty()) {
    logging::Warningf("Carrier dialed in, but not a web service request! Address: %s", req.Address);
    (void)co_await continueProcessDialRequest(req.ID, req.Network, req.Address, true);
    co_return;
  }
  logging::Infof("Received Web App service request for '%s'", req.WebServiceName);
  const std::string address = req.Address;
  const carrier::Engine engine(EngineSettings());
  auto container = co_await carrier::FindOrLaunchContainer(
      engine, req, [self](std::string sessionID) { return self->ResolveKioskPassword(std::move(sessionID)); });
  if (!container) {
    logging::Errorf("Connection[%s]: connect to target %s/%s failed: %v", req.ID, req.Network, address,
                    container.error());
    (void)co_await sendDialStatus(req.ID, container.error().Text());
    co_return;
  }
  req.Address = Sprintf("127.0.0.1:%d", container->port);
  // the relay is placed now, like a dial: it waits for the container there
  platform::Place place = platform::PlaceConnection();
  const platform::IoExec ex = place.ex;
  asio::co_spawn(
      ex,
      [self, req = std::move(req), id = container->id, place = std::move(place), slot = std::move(slot)]() mutable {
        return self->carrierRelay(std::move(req), id, std::move(place), std::move(slot));
      },
      orv::detached);
}

awaitable<void> Client::carrierRelay(proto::CarrierDialRequest req, std::string containerID, platform::Place place,
                                     std::shared_ptr<void> slot) {
  auto self = shared_from_this();
  (void)co_await carrier::WaitForContainerServicesToLaunch(carrier::Engine(EngineSettings()), containerID);
  logging::Debugf("Dialing..");
  auto conn =
      co_await continueProcessDialRequest(req.ID, req.Network, req.Address, true, DialPlace{std::move(place), 0});
  slot.reset();  // answered
  if (!conn) {
    logging::Errorf("Dial failed");
    co_return;
  }
  logging::Debugf("Filetransfer enabled in Carrier: %v", params_.CarrierFileTransferEnabled);
  if (!params_.CarrierFileTransferEnabled) co_return;
  if (req.ProfileData.empty()) {
    logging::Errorf("Missing dial data, dial failed");
    co_return;
  }
  auto profile = carrier::DecodeProfileData(req.ProfileData.View());
  if (profile.error) logging::Errorf("%s", profile.error);
  if (profile.profile.DisableFileTransfers) {
    logging::Infof("Carrier file transfer disabled for connection %s by server's request.", req.ID);
    co_return;
  }
  startDownloadWatcher(req, conn);
}

void Client::startDownloadWatcher(const proto::CarrierDialRequest& req,
                                  const std::shared_ptr<clientTargetConnection>& conn) {
  // The watcher runs in tasks of its own and ends by itself within a few
  // seconds of the relayed connection closing.
  (void)carrier::StartFSNotifier(shared_from_this(), req, conn);
}

// Sends the request over the control connection. The answer comes in separately through
// processKioskPasswordResponse, and kioskCredsRequests_, which both methods pass on, links the
// two.
awaitable<Result<std::string>> Client::ResolveKioskPassword(std::string sessionID) {
  auto self = shared_from_this();
  co_return co_await carrier::ResolveKioskPassword(
      kioskCredsRequests_, std::move(sessionID), [self](std::string record) -> awaitable<Error> {
        co_return co_await self->trans_->WriteControlMessage(proto::MSG_CARRIER_KIOSK_PASSWORD_REQUEST, record);
      });
}

void Client::processKioskPasswordResponse(const proto::CarrierKioskPasswordResponse& r) {
  carrier::ProcessKioskPasswordResponse(kioskCredsRequests_, r);
}

// The images come from a different call for each runtime, and a Runtime other than exactly
// "docker" or "podman" gives an empty string. Names are joined by commas without spaces, so "a:1"
// and "b:2" give "a:1,b:2".
awaitable<std::string> Client::containerImagesInUse() {
  std::vector<std::string> images;
  if (Runtime == "docker") {
    images = co_await carrier::GetDockerImagesInUse();
  } else if (Runtime == "podman") {
    images = co_await carrier::Engine(EngineSettings()).ListImagesInUse();
  }
  std::string out;
  for (const auto& i : images) {
    if (!out.empty()) out += ',';
    out += i;
  }
  co_return out;
}

}  // namespace orv::extender
