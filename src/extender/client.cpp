#include "extender/client.hpp"
#include "extender/dispatch.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "extender/memtrim.hpp"
#include "extender/registration.hpp"
#include "extender/relay.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "fips/fips.hpp"
#include "hostport/hostport.hpp"
#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "netx/dial.hpp"
#include "netx/ws.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"
#include "version/version.hpp"

namespace orv::extender {

namespace proto = extender_protocol;

// ClientSecret is left out on purpose of the log: keep it out when adding fields. The arguments
// are matched to the format by position, so a new field goes to the same place in both.
std::string ClientParameters::String() const {
  return Sprintf(
      "base_url: '%s' trust_anchor_certificate: '%s' ws_handshake_timeout: '%s' ws_keepalive_interval: '%s' "
      "client_id: '%s' protocol: '%s' csr: '%s' allow_loopback_target: %t allow_local_target: %t "
      "target_blacklist: '%s' cookie: '%s' service_identifier: '%s' carrier_file_transfer_enabled: '%v' "
      "max_buffer_size: '%d' max_file_size: '%d' trigger_delay: '%d'",
      BaseURL, TrustAnchorCertificate, WsHandshakeTimeout, WsKeepAliveInterval, ClientID, Protocol, CSR,
      AllowLoopBackTarget, AllowLocalTarget, TargetBlacklist, Cookie ? Cookie->String() : std::string(),
      ServiceIdentifier, CarrierFileTransferEnabled, MaxBufferSize, MaxFileSize, TriggerDelay);
}

namespace {
// Every live session, for a stop (below).
void registerSession(const std::shared_ptr<Client>& c);
}  // namespace

Client::Client(ClientParameters params) : params_(std::move(params)), cookie_(params_.Cookie) {
  limits_.BaseURL = params_.BaseURL;
  limits_.ClientID = params_.ClientID;
  limits_.ClientSecret = params_.ClientSecret;
  limits_.MaxBufferSize = params_.MaxBufferSize;
  limits_.MaxFileSize = params_.MaxFileSize;
  limits_.TriggerDelay = params_.TriggerDelay;
  limits_.CarrierFileTransferEnabled = params_.CarrierFileTransferEnabled;
}

// A limit of 1024 gives 512 and one of 100 gives 50, raised to 64. When the limit is unlimited or
// can't be read, the starting 65536 stays and gives 32768.
size_t UdpTableCapacity() {
  rlimit lim{};
  size_t files = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) files = static_cast<size_t>(lim.rlim_cur);
  // half the process's descriptors at most: the rest stays for TCP relays
  // (two each), control sessions, the listener and the log sinks
  return std::clamp<size_t>(files / 2, 64, 65536);
}

// The capacity is worked out on the first call and then stays; a later change of the descriptor
// limit has no effect on the table.
std::shared_ptr<UdpSocketTable> SharedUdpSocketTable() {
  // one table for every session of the process, so that their UDP sockets
  // together stay within the bound
  static const auto table = std::make_shared<UdpSocketTable>(
      UdpTableCapacity(), [](const std::string& key) { logging::Debugf("Evicting target connection from %s", key); });
  return table;
}

Client::~Client() {
  if (spare_) spare_->Close();
}

awaitable<Result<std::shared_ptr<Client>>> Client::NewClient(ClientParameters params,
                                                             std::shared_ptr<CarrierHooks> carrier) {
  // 1. trust pool from the trust anchor only
  int added = 0;
  netx::X509StorePtr roots = netx::StoreFromPEM(params.TrustAnchorCertificate, &added);
  if (added == 0) co_return Error::New("Failed to parse Orvane trust anchor certificate");

  // 2. the target filter
  auto ipf = misc::NewIPFilter(params.AllowLoopBackTarget, params.AllowLocalTarget, params.TargetBlacklist);
  if (!ipf) co_return ipf.error();

  // 3., 4. the client and its UDP socket table
  std::shared_ptr<Client> c(new Client(std::move(params)));
  c->carrier_ = std::move(carrier);
  c->ipf_ = std::move(*ipf);
  c->udpConnCache_ = SharedUdpSocketTable();
  c->spare_ = netx::SpareConnection::Create(c->params_.SpareConnectionIdle);

  // 5. the dialer's TLS settings
  c->insecure_ = c->params_.TLSInsecure;
  netx::TlsClientOptions to;
  to.roots = roots;
  to.insecureSkipVerify = c->insecure_;
  auto ctx = netx::MakeClientContext(to);
  if (!ctx) co_return ctx.error();
  c->tls_ = *ctx;

  // 6., 7. the control WebSocket
  logging::Debugf("Connection[control]: Connecting to %s", c->params_.BaseURL);
  platform::Place place = platform::PlaceConnection();
  c->place_ = std::move(place.share);
  auto strand = place.ex;
  // the control session's own look-up: never behind the dials'
  auto dialed = co_await c->dialWebSocket(c->params_.BaseURL, strand, std::nullopt, netx::LookupLane::Control);
  if (!dialed) co_return dialed.error();
  c->trans_ = std::make_unique<extenderutil::ExtenderTransport>(std::move(dialed->ws), strand, dialed->remoteAddr);
  // a server that stops reading ends the session instead of holding every
  // task that writes to it
  co_await c->trans_->SetWriteTimeout(c->controlWriteTimeout());

  // 8. a refreshed load-balancer cookie
  c->updateSessionCookie(dialed->setCookies);

  // 9., 10. registration
  logging::Infof("Connection[control]: Authenticating client version %s", version::Version);
  Error err = co_await c->sendRegistration();
  if (!err) err = co_await c->receiveRegistrationReply();
  if (err) {
    (void)co_await c->trans_->Close();  // ending: a failed close changes nothing
    co_return err;
  }

  registerSession(c);

  // 11. keep-alive only now: not during registration
  co_await c->trans_->SetKeepalive(c->params_.WsKeepAliveInterval);
  logging::Debugf("Connected to service %s at %s", c->params_.ServiceIdentifier, c->params_.BaseURL);
  co_return c;
}

std::chrono::nanoseconds Client::controlWriteTimeout() const {
  if (params_.ControlWriteTimeout > std::chrono::nanoseconds::zero()) return params_.ControlWriteTimeout;
  const auto deadPeer = netx::DeadPeerTimeout();
  return deadPeer > std::chrono::seconds::zero() ? deadPeer : netx::kDefaultDeadPeerTimeout;
}

awaitable<Result<netx::WsDialResult>> Client::dialWebSocket(std::string url, wstransport::Strand strand,
                                                            std::optional<netx::PreparedTls> prepared,
                                                            netx::LookupLane lane, size_t messageMax) {
  if (!strand.running_in_this_thread()) {
    co_return co_await asio::co_spawn(
        strand, dialWebSocket(std::move(url), strand, std::move(prepared), lane, messageMax), asio::use_awaitable);
  }
  netx::WsDialOptions o = wsDialOptions(lane);
  if (messageMax != 0) o.readMessageMax = messageMax;
  if (!prepared) co_return co_await netx::DialWebSocket(std::move(url), std::move(o));
  co_return co_await netx::DialWebSocket(std::move(url), std::move(o), std::move(*prepared));
}

netx::WsDialOptions Client::wsDialOptions(netx::LookupLane lane) {
  netx::WsDialOptions o;
  o.lookupLane = lane;
  o.tls = tls_;
  o.handshakeTimeout = params_.WsHandshakeTimeout > std::chrono::nanoseconds::zero() ? params_.WsHandshakeTimeout
                                                                                     : std::chrono::seconds(10);
  if (auto ck = GetSessionCookie()) o.headers.emplace_back("Cookie", ck->String());
  o.proxyFromEnvironment = true;
  o.trustSetting = "API_CA_CRT";
  return o;
}

void Client::updateSessionCookie(const std::vector<std::string>& setCookies) {
  misc::MutexLock lk(connM_);
  if (!cookie_) return;
  for (const auto& h : setCookies) {
    auto ck = netx::ParseSetCookie(h);
    if (ck && ck->Name == cookie_->Name) cookie_ = netx::Cookie{ck->Name, ck->Value};
  }
}

std::optional<netx::Cookie> Client::GetSessionCookie() {
  misc::MutexLock lk(connM_);
  return cookie_;
}

void Client::SetSessionCookie(std::optional<netx::Cookie> cookie) {
  misc::MutexLock lk(connM_);
  cookie_ = std::move(cookie);
}

std::pair<std::string, std::string> Client::GetExtenderEECertificate() {
  misc::MutexLock lk(connM_);
  return {cert_, ca_};
}

std::vector<std::string> Client::AllowedSubnets() {
  misc::MutexLock lk(connM_);
  return allowedSubnets_;
}

awaitable<Error> Client::sendRegistration() {
  // The zero fill and the length of one less than the buffer keep the name terminated even if the
  // system cuts it off.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) {
    co_return Errorf("failed resolve hostname: %w", Error::New(misc::ErrnoText(errno)));
  }
  proto::RegistrationRequest_v4 req;
  req.ClientID = params_.ClientID;
  req.ClientSecret = params_.ClientSecret;
  req.Hostname = host;
  req.Protocol = params_.Protocol;
  req.CSR = params_.CSR;
  req.ClientVersion = version::Version;
  req.AllowRemoteUpgrades = params_.AllowRemoteUpgrades;
  req.FipsCapable = true;
  // FipsCapable is a constant of this client, while FipsMode reports the state found at run time.
  req.FipsMode = fips::Enabled();
  auto enc = secsh::Marshal(req);
  if (!enc) co_return Errorf("Failed to encode registration request: %v", enc.error());
  if (Error e = co_await trans_->WriteControlMessage(proto::MSG_REGISTER, enc->View())) {
    co_return Errorf("Failed to send registration request: %v", e);
  }
  co_return Error();
}

awaitable<Error> Client::receiveRegistrationReply() {
  // a server that never answers must not hold the attempt forever
  auto got = co_await ReceiveRegistrationReply<proto::RegistrationReply>(*trans_, proto::MSG_REGISTER_REPLY,
                                                                         kRegistrationReplyWait, kControlReply);
  if (!got) co_return got.error();
  const proto::RegistrationReply& reply = *got;
  misc::MutexLock lk(connM_);
  allowedSubnets_ = reply.Subnets;
  if (!reply.Cert.empty()) {
    cert_ = reply.Cert;
    ca_ = reply.CA;
  }
  co_return Error();
}

awaitable<void> Client::Close(int code) {
  if (spare_) spare_->Close();
  if (trans_) (void)co_await trans_->Close(code);  // ending: a failed close changes nothing
}

std::vector<std::shared_ptr<clientTargetConnection>> Client::targetConnections() {
  misc::MutexLock lk(connM_);
  std::vector<std::shared_ptr<clientTargetConnection>> out;
  for (const auto& [id, c] : connections_) out.push_back(c);
  return out;
}

namespace {

struct Sessions {
  misc::Mutex m;
  std::vector<std::weak_ptr<Client>> live GUARDED_BY(m);
  std::atomic<bool> stopping{false};
};

// Allocated once and not freed, so the list stays usable for threads still running while the
// process exits.
Sessions& sessions() {
  static auto* s = new Sessions();
  return *s;
}

void registerSession(const std::shared_ptr<Client>& c) {
  Sessions& s = sessions();
  misc::MutexLock lk(s.m);
  std::erase_if(s.live, [](const std::weak_ptr<Client>& w) { return w.expired(); });
  s.live.push_back(c);
}

std::vector<std::shared_ptr<Client>> liveSessions() {
  Sessions& s = sessions();
  misc::MutexLock lk(s.m);
  std::vector<std::shared_ptr<Client>> out;
  for (const auto& w : s.live) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// Nothing here sets the flag back. It is tested once near the start of a dial, so dials already
// past that test go on.
void StopTakingDials() { sessions().stopping.store(true); }
bool TakingDials() { return !sessions().stopping.load(); }

size_t OpenRelays() {
  size_t n = 0;
  for (const auto& c : liveSessions()) n += c->numActiveTargetConnections();
  return n;
}

namespace {

// Starts every task at once on the runtime and waits for all of them, until
// `until` at most.
template <class F>
void runAllUntil(const std::vector<F>& tasks, std::chrono::steady_clock::time_point until) {
  std::vector<std::future<void>> done;
  // co_spawn keeps its own copy of the task, and with it the connection or client captured there,
  // even if the task outlasts this call.
  for (const auto& t : tasks) done.push_back(asio::co_spawn(platform::IoExecutor(), t, asio::use_future));
  // All waits share one deadline: with 5 s in total and a first task that takes 3 s, the second
  // has 2 s left. Tasks that are late run on, as these futures don't block when destroyed. Results
  // are not fetched, so a task's exception goes unnoticed here.
  for (auto& f : done) f.wait_until(until);
}

}  // namespace

// Relays go first, while their control connections are still up. Both rounds share the bound: if
// it is 2 s and the relays take 1.5 s, the controls get 0.5 s. If the relays use it all up, the
// controls are still started but not waited for.
void EndAllSessions(std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  std::vector<std::function<awaitable<void>()>> relays, controls;
  for (const auto& c : liveSessions()) {
    for (auto& conn : c->targetConnections()) relays.push_back([conn] { return conn->Abort(); });
    controls.push_back([c] { return c->Close(1001); });
  }
  runAllUntil(relays, until);
  runAllUntil(controls, until);
}

// The dispatch loop's actions (dispatch.hpp), for this session.
class Client::Dispatch final : public DispatchActions {
 public:
  explicit Dispatch(Client& c) : c_(c) {}
  std::shared_ptr<void> TakeRequestSlot() override { return c_.takeRequestSlot(); }
  void Dial(proto::DialRequest req, std::shared_ptr<void> slot) override { c_.onDial(std::move(req), std::move(slot)); }
  awaitable<void> RefuseDial(std::string id) override { co_await c_.refuseDial(id); }
  awaitable<void> UpgradeUpload(proto::UpgradeUploadRequest req) override {
    co_await c_.processExtenderUpgradeUploadRequest(std::move(req));
  }
  CarrierHooks* Carrier() override { return c_.carrier_.get(); }
  // (each task of the Carrier holds the session)
  std::shared_ptr<ControlPort> Control() override { return c_.shared_from_this(); }

 private:
  Client& c_;
};

// The dispatch loop: read a control message, then decode, check and act on
// it (DispatchControlMessage).
awaitable<void> Client::Run() {
  auto self = shared_from_this();
  Dispatch act(*this);
  Error err;
  for (;;) {
    auto msg = co_await trans_->ReadControlMessage();
    if (msg.err) {
      err = msg.err;
      break;
    }
    co_await DispatchControlMessage(msg.type, std::move(msg.payload), act);
  }
  if (trans_->WriteStalled()) {
    logging::Errorf("Connection[control]: no write to the server completed within %v: ending the session",
                    controlWriteTimeout());
  } else if (!wstransport::IsOrderlyEnd(err)) {
    logging::Errorf("Connection[control]: failed to receive server message: %v", err);
  }
  spare_->Close();
  (void)co_await trans_->Close();  // ending: a failed close changes nothing
  place_.reset();                  // the relays may live on; the session no longer counts
}

namespace {

// A request's place among those in flight: the count goes down when the
// task that holds it lets go.
struct RequestSlot {
  explicit RequestSlot(std::shared_ptr<std::atomic<size_t>> c) : count(std::move(c)) {}
  RequestSlot(const RequestSlot&) = delete;
  ~RequestSlot() { count->fetch_sub(1); }
  std::shared_ptr<std::atomic<size_t>> count;
};

}  // namespace

std::shared_ptr<void> Client::takeRequestSlot() {
  // only the dispatch loop takes places, so the count cannot pass the limit
  // between the check and the increment
  if (requestsInFlight_.load() >= params_.MaxRequestsInFlight) {
    if (!std::exchange(requestLimitLogged_, true)) {
      logging::Errorf("Connection[control]: %d requests of the server in progress: new ones are refused until some end",
                      params_.MaxRequestsInFlight);
    }
    return nullptr;
  }
  requestLimitLogged_ = false;
  requestsInFlight_.fetch_add(1);
  // (the place holds the client, whose count it is)
  return std::make_shared<RequestSlot>(std::shared_ptr<std::atomic<size_t>>(shared_from_this(), &requestsInFlight_));
}

awaitable<void> Client::refuseDial(const std::string& id) {
  // answered from the dispatch loop itself: while the server does not take
  // the answers, the loop reads no more of its requests
  metrics::DialEnded(false, std::chrono::steady_clock::now());
  if (Error e = co_await sendDialStatus(id, "too many requests in progress")) logging::Errorf(e);
}

awaitable<Error> Client::WriteControlMessage(uint8_t type, std::string_view record) {
  co_return co_await trans_->WriteControlMessage(type, record);
}

awaitable<Result<std::unique_ptr<extenderutil::ExtenderTransport>>> Client::DialServer(std::string url) {
  auto strand = platform::NextExecutor();
  auto dialed = co_await dialWebSocket(std::move(url), strand);
  if (!dialed) co_return dialed.error();
  co_return std::make_unique<extenderutil::ExtenderTransport>(std::move(dialed->ws), strand, dialed->remoteAddr);
}

awaitable<std::string> Client::containerImagesInUse() {
  if (!carrier_) co_return std::string();
  co_return co_await carrier_->ContainerImagesInUse();
}

Error Client::addTargetConnection(const std::shared_ptr<clientTargetConnection>& c) {
  misc::MutexLock lk(connM_);
  if (!connections_.emplace(c->id, c).second) return Errorf("Connection %s already exists", c->id);
  ConnectionOpened();
  return Error();
}

Error Client::removeTargetConnection(const clientTargetConnection& c) {
  {
    misc::MutexLock lk(connM_);
    auto it = connections_.find(c.id);
    if (it == connections_.end() || it->second.get() != &c) return Errorf("Connection %s does not exist", c.id);
    connections_.erase(it);
  }
  // (the relay's buffers are gone by the time the allocator is looked at)
  ConnectionEnded();
  return Error();
}

size_t Client::numActiveTargetConnections() {
  misc::MutexLock lk(connM_);
  size_t n = 0;
  for (const auto& [id, c] : connections_) {
    if (!c->isClosed()) ++n;
  }
  return n;
}

}  // namespace orv::extender
