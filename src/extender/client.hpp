// A control session with one server service: it opens the control WebSocket,
// registers the agent, and runs the dispatch loop over the server's control
// messages. It also owns the table of relayed connections and the UDP socket
// table that the relays share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extender/control.hpp"
#include "extender/lru.hpp"
#include "extenderutil/transport.hpp"
#include "misc/error.hpp"
#include "misc/ipfilter.hpp"
#include "misc/mutex.hpp"
#include "netx/cookie.hpp"
#include "netx/spare.hpp"
#include "netx/tls.hpp"
#include "platform/asio.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace orv::extender_protocol {
struct DialRequest;
struct UpgradeUploadRequest;
}  // namespace orv::extender_protocol

namespace orv::extender {

// The parameters of one control session.
struct ClientParameters {
  std::string BaseURL;                              // WebSocket URL of the server service
  std::string TrustAnchorCertificate;               // PEM roots for the server's certificate
  bool TLSInsecure = false;                         // the server's certificate is not verified ("tls.insecure")
  std::chrono::nanoseconds WsHandshakeTimeout{0};   // 0 or less: 10 s
  std::chrono::nanoseconds WsKeepAliveInterval{0};  // 0: no keep-alive
  std::chrono::nanoseconds UDPConnectionTimeout{0};
  size_t UDPMaxFlowsPerConnection = 256;  // open UDP flows of one relayed connection
  // How long a write on the control connection may wait for the server to
  // take it before the session ends; 0: the dead-peer time
  // (netx::DeadPeerTimeout), or 120 s when that is off.
  std::chrono::nanoseconds ControlWriteTimeout{0};
  // Requests of the server (dials, browser-session dials, file transfers)
  // handled at once; past it dials are answered with a failure at once and
  // the other requests dropped.
  size_t MaxRequestsInFlight = 1024;
  // How long a connection made ahead of the next dial is kept for it while
  // dials come in quick succession (netx/spare.hpp); 0: never made.
  std::chrono::nanoseconds SpareConnectionIdle{0};
  std::string ClientID;
  std::string ClientSecret;
  std::string Protocol;  // server service name
  std::string CSR;
  bool AllowLoopBackTarget = false;
  bool AllowLocalTarget = false;
  std::string TargetBlacklist;
  std::optional<netx::Cookie> Cookie;
  std::string ServiceIdentifier;
  int64_t ExtenderStartTimeUTC = 0;
  std::string DockerVersion;
  bool AllowRemoteUpgrades = false;
  int64_t MaxBufferSize = 0;
  int64_t MaxFileSize = 0;
  int32_t TriggerDelay = 0;
  bool CarrierFileTransferEnabled = false;

  // The text form for logs; never shows the secret.
  std::string String() const;
};

// Status kinds of status messages.
enum class StatusKind { Update = 0, Success = 1, Aborted = 2, RolledBack = 3 };

class clientTargetConnection;

// Where a dial runs and its relay lives: the place (its context and its
// count there) and the spare connection reserved for it, if any.
struct DialPlace {
  platform::Place place;
  uint64_t spareToken = 0;
};

class ClientDialIo;
struct DialTarget;

// The control session: its transport, its table of relayed connections and
// its dispatch loop. The Carrier's messages go to its CarrierHooks, if it
// has them; the Carrier sees the session as a ControlPort.
class Client : public ControlPort, public std::enable_shared_from_this<Client> {
 public:
  // Connects, registers and starts keep-alive; the caller then calls Run.
  // `carrier`: the handlers of the Carrier's messages (none: those messages
  // are invalid ones).
  static awaitable<Result<std::shared_ptr<Client>>> NewClient(ClientParameters params,
                                                              std::shared_ptr<CarrierHooks> carrier = nullptr);
  ~Client() override;

  // The dispatch loop; returns when the control connection ends.
  awaitable<void> Run();
  // Closes the control transport, which ends Run (`code`: see
  // WsTransport::Close).
  awaitable<void> Close(int code = 0);
  // The relayed connections now in the table.
  std::vector<std::shared_ptr<clientTargetConnection>> targetConnections();

  std::optional<netx::Cookie> GetSessionCookie();
  void SetSessionCookie(std::optional<netx::Cookie> cookie);
  // Certificate and CA text of the registration reply (empty until one arrived).
  std::pair<std::string, std::string> GetExtenderEECertificate();

  // Status messages (type 16) of each kind; errors are also logged.
  awaitable<Error> StatusUpdate(std::string text);
  awaitable<Error> StatusSuccess(std::string text);
  awaitable<Error> StatusAborted(std::string text);
  awaitable<Error> StatusRolledBack(std::string text);
  awaitable<Error> SendStatusMessage(std::string text, StatusKind kind);

  // Relayed connections that are not closed.
  size_t numActiveTargetConnections();
  // Requests of the server being handled in tasks of their own now.
  size_t RequestsInFlight() const { return requestsInFlight_.load(); }
  const ClientParameters& Params() const { return params_; }
  std::vector<std::string> AllowedSubnets();
  extenderutil::ExtenderTransport& Transport() { return *trans_; }
  // Spare connections ready for the next dials.
  size_t SparesReady() { return spare_->Ready(); }

  // ---- the control session as the Carrier sees it ----
  const ControlLimits& Limits() const override { return limits_; }
  awaitable<Error> WriteControlMessage(uint8_t type, std::string_view record) override;
  awaitable<Error> SendDialStatus(std::string id, std::string status) override {
    return sendDialStatus(std::move(id), std::move(status));
  }
  awaitable<std::shared_ptr<RelayedConnection>> StartRelay(std::string id, std::string network, std::string address,
                                                           std::optional<platform::Place> place) override;
  awaitable<Result<std::unique_ptr<extenderutil::ExtenderTransport>>> DialServer(std::string url) override;

  // ---- used by the relays ----
  // The dial handling of one request (network, address, ID); returns the
  // relayed connection, or nothing when the dial failed and was answered.
  // (`place`: where it was placed, see placeDial; by default the context it
  // runs on, or a new place when it runs elsewhere)
  awaitable<std::shared_ptr<clientTargetConnection>> continueProcessDialRequest(std::string id, std::string network,
                                                                                std::string address, bool carrier,
                                                                                std::optional<DialPlace> place = {});
  // Removes `c` from the table: its ID's entry only while that entry is `c`
  // (a later connection may have taken the ID once `c` left).
  Error removeTargetConnection(const clientTargetConnection& c);
  // Checks the address a target socket is connected to: the target filter,
  // then (unless `carrier`) the allowed subnets (empty list: allowed).
  Error checkConnectedPeer(const asio::ip::tcp::endpoint& peer, const std::string& requested, bool carrier);
  const misc::IPFilter& ipf() const { return ipf_; }
  UdpSocketTable& udpConnCache() { return *udpConnCache_; }

 private:
  friend class ClientDialIo;
  class Dispatch;
  explicit Client(ClientParameters params);
  awaitable<Error> sendRegistration();
  awaitable<Error> receiveRegistrationReply();
  void updateSessionCookie(const std::vector<std::string>& setCookies);
  // The dispatch loop's actions (dispatch.hpp).
  // A place among the requests in flight, held by the task that handles the
  // request; empty when MaxRequestsInFlight are (the refusal is logged once
  // until there is room again).
  std::shared_ptr<void> takeRequestSlot();
  // A dial past the limit, answered at once.
  awaitable<void> refuseDial(const std::string& id);
  std::chrono::nanoseconds controlWriteTimeout() const;
  void onDial(extender_protocol::DialRequest req, std::shared_ptr<void> slot);
  awaitable<void> processDialRequest(extender_protocol::DialRequest req, DialPlace place);
  // The place of a new dial: a ready spare connection's, reserved for the
  // dial, or the least loaded context.
  DialPlace placeDial();
  netx::WsDialOptions wsDialOptions(netx::LookupLane lane = netx::LookupLane::Dial);
  // After a dial has been answered: the spare connection for the next one.
  void afterDataDial(bool usedSpare);
  awaitable<void> processExtenderUpgradeUploadRequest(extender_protocol::UpgradeUploadRequest req);
  // ---- the dial's steps (dial.cpp) ----
  Error addTargetConnection(const std::shared_ptr<clientTargetConnection>& c);
  awaitable<Error> isConnectionToTargetHostAllowed(std::string address, bool carrier);
  awaitable<Error> sendDialStatus(std::string id, std::string status);
  awaitable<Error> sendCarrierDialStatus(std::string id, std::string status);
  // Opens a WebSocket to `url` with the client's TLS settings and cookie,
  // on `strand`; on `prepared` when given (a spare connection of that
  // context); the server's name is looked up in `lane`. `messageMax`: the
  // largest message it reads (0: 16 MiB).
  awaitable<Result<netx::WsDialResult>> dialWebSocket(std::string url, wstransport::Strand strand,
                                                      std::optional<netx::PreparedTls> prepared = std::nullopt,
                                                      netx::LookupLane lane = netx::LookupLane::Dial,
                                                      size_t messageMax = 0);
  // The dial sequence (dial.hpp) on the connection's strand.
  awaitable<std::shared_ptr<clientTargetConnection>> dialOnStrand(DialTarget t, wstransport::Strand strand,
                                                                  DialPlace place);
  // Images of the running browser containers, joined with "," (empty
  // without the Carrier's handlers).
  awaitable<std::string> containerImagesInUse();

  ClientParameters params_;
  ControlLimits limits_;
  std::shared_ptr<CarrierHooks> carrier_;
  netx::SslContextPtr tls_;
  bool insecure_ = false;
  std::unique_ptr<extenderutil::ExtenderTransport> trans_;
  std::shared_ptr<void> place_;  // the control session's count on its context
  misc::IPFilter ipf_;
  std::shared_ptr<UdpSocketTable> udpConnCache_;
  std::shared_ptr<netx::SpareConnection> spare_;
  std::atomic<size_t> requestsInFlight_{0};
  bool requestLimitLogged_ = false;  // dispatch loop only

  misc::Mutex connM_;
  std::map<std::string, std::shared_ptr<clientTargetConnection>> connections_ GUARDED_BY(connM_);
  std::vector<std::string> allowedSubnets_ GUARDED_BY(connM_);
  std::string cert_ GUARDED_BY(connM_);
  std::string ca_ GUARDED_BY(connM_);
  std::optional<netx::Cookie> cookie_ GUARDED_BY(connM_);
};

// The UDP socket table shared by every session of the process: its room is
// half the process's open-file limit (at least 64, at most 65,536).
size_t UdpTableCapacity();
std::shared_ptr<UdpSocketTable> SharedUdpSocketTable();

// ---- stopping the agent (every session of the process) ----
// After this, new dials are answered with the failure "the agent is stopping".
void StopTakingDials();
bool TakingDials();
// Relayed connections open in every live session.
size_t OpenRelays();
// Ends every live session: the relays left are aborted (targets reset, data
// WebSockets closed with 1001), then the control WebSockets are closed with
// 1001; all at once, waiting at most `bound`. Call it from a thread that is
// not an I/O thread.
void EndAllSessions(std::chrono::milliseconds bound);

// How long registration replies (control and data WebSockets) are awaited.
inline constexpr std::chrono::seconds kRegistrationReplyWait{30};

}  // namespace orv::extender
