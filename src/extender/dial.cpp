// Dial handling, in the order a dial goes: the dispatch loop hands a dial
// request to onDial, which places it; it moves to the I/O context the
// connection will live on (continueProcessDialRequest); there RunDial checks
// it against the target policy, connects the target, opens and registers the
// data WebSocket, sends the reply and starts the relay. ClientDialIo does the
// steps' work for the control session; the answers are at the end.
#include "extender/dial.hpp"

#include "extender/relay.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "netx/dial.hpp"
#include "netx/url.hpp"
#include "netx/ws.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"

namespace orv::extender {

namespace proto = extender_protocol;
using asio::ip::tcp;

void Client::onDial(proto::DialRequest req, std::shared_ptr<void> slot) {
  DialPlace place = placeDial();
  const platform::IoExec ex = place.place.ex;
  asio::co_spawn(
      ex,
      [self = shared_from_this(), req = std::move(req), place = std::move(place), slot = std::move(slot)]() mutable {
        return self->processDialRequest(std::move(req), std::move(place));
      },
      orv::detached);
}

DialPlace Client::placeDial() {
  // a dial runs where a spare connection is ready, if one is, and has it
  // to itself
  if (auto r = spare_->Reserve(params_.BaseURL)) return DialPlace{std::move(r->place), r->token};
  return DialPlace{platform::PlaceConnection(), 0};
}

awaitable<void> Client::processDialRequest(proto::DialRequest req, DialPlace place) {
  (void)co_await continueProcessDialRequest(std::move(req.ID), std::move(req.Network), std::move(req.Address), false,
                                            std::move(place));
}

awaitable<std::shared_ptr<clientTargetConnection>> Client::continueProcessDialRequest(std::string id,
                                                                                      std::string network,
                                                                                      std::string address, bool carrier,
                                                                                      std::optional<DialPlace> place) {
  // Everything of one relayed connection runs on one I/O context: the dial
  // goes on where it was placed when it already runs on one.
  DialTarget t{std::move(id), std::move(network), std::move(address), carrier, params_.BaseURL};
  auto ex = co_await asio::this_coro::executor;
  if (auto* io = ex.target<platform::IoExec>(); io && io->running_in_this_thread()) {
    if (!place) place = DialPlace{platform::Place{*io, platform::CountConnection(*io)}, 0};
    co_return co_await dialOnStrand(std::move(t), *io, std::move(*place));
  }
  if (place && place->spareToken != 0) spare_->Release(place->spareToken);
  DialPlace here = placeDial();
  auto strand = here.place.ex;
  co_return co_await asio::co_spawn(strand, dialOnStrand(std::move(t), strand, std::move(here)), asio::use_awaitable);
}

awaitable<bool> RunDial(const DialTarget& t, DialIo& io) {
  const std::string& id = t.id;
  const std::string& network = t.network;
  const std::string& address = t.address;
  const auto started = std::chrono::steady_clock::now();
  logging::Debugf("Connection[%s]: connect to target %s/%s", id, network, address);

  // A failed step's answer: its error's text, as a plain dial reply.
  auto failQuiet = [&](const Error& e) -> awaitable<bool> {
    metrics::DialEnded(false, started);
    if (Error se = co_await io.Answer(e.Text(), false)) logging::Errorf(se);
    co_return false;
  };
  auto fail = [&](const Error& e) -> awaitable<bool> {
    logging::Errorf("Connection[%s]: connect to target %s/%s failed: %v", id, network, address, e);
    co_return co_await failQuiet(e);
  };

  // 1. a stopping agent takes no new dials
  if (!io.TakingDials()) co_return co_await fail(Error::New("the agent is stopping"));

  // 2. policy
  if (Error e = co_await io.CheckRequested()) co_return co_await fail(e);

  // A network other than tcp or udp would leave a record nothing ever
  // closes: it is refused like a failed dial.
  if (network != "tcp" && network != "udp") {
    co_return co_await fail(Errorf("dial %s: unknown network %s", network, network));
  }

  // 3. the table entry
  if (Error e = io.Enter()) co_return co_await fail(e);

  // 4. the TCP target
  if (network == "tcp") {
    auto hp = misc::SplitHostPort(address);
    Error e = hp ? co_await io.ConnectTarget(hp->first, hp->second) : Errorf("dial tcp %s: %v", address, hp.error());
    if (e) {
      co_await io.Close();
      co_return co_await fail(e);
    }
  }

  // 5. the data WebSocket
  const std::string url = t.baseURL + "/" + netx::PathEscape(id);
  logging::Debugf("Connection[%s]: connect to server %s", id, url);
  bool usedSpare = false;
  if (Error e = co_await io.OpenServer(url, usedSpare)) {
    io.AfterServerDial(usedSpare);
    co_await io.Close();
    logging::Errorf("Connection[%s]: connect to server %s failed: %v", id, url, e);
    co_return co_await failQuiet(e);
  }

  // 6. target registration
  logging::Debugf("Connection[%s]: Authenticating...", id);
  if (Error e = co_await io.Register()) {
    io.AfterServerDial(usedSpare);
    co_await io.Close();
    logging::Errorf("Connection[%s]: Registration failed: %v", id, e);
    co_return co_await failQuiet(e);
  }

  // 7. success report
  Error sent = co_await io.Answer("", t.carrier);
  // the next dial's connection is made once this one's answer is out
  io.AfterServerDial(usedSpare);
  if (sent) {
    co_await io.Close();
    logging::Errorf(
        t.carrier ? "Connection[%s]: Carrier registration failed: %v" : "Connection[%s]: Registration failed: %v", id,
        sent);
    metrics::DialEnded(false, started);
    co_return false;
  }

  // 8., 9.
  co_await io.KeepAlive();
  logging::Debugf("Connection[%s]: connected", id);
  const char* kind = t.carrier ? "carrier" : network == "tcp" ? "tcp" : "udp";
  io.MarkRelaying(kind);
  logging::Infof("Connection[%s]: relaying %s/%s", id, network, address);
  metrics::DialEnded(true, started);
  metrics::RelayOpened(kind);

  // 10. the relay, on the connection's strand
  io.Relay();
  co_return true;
}

// The work of a dial's steps for the control session, on the connection's
// strand.
class ClientDialIo final : public DialIo {
 public:
  ClientDialIo(std::shared_ptr<Client> c, const DialTarget& t, wstransport::Strand strand, DialPlace place)
      : c_(std::move(c)),
        t_(t),
        strand_(std::move(strand)),
        place_(std::move(place.place.share)),
        spareToken_(place.spareToken) {}
  ~ClientDialIo() override {
    // a reserved spare connection that the dial ends without is given back
    if (spareToken_ != 0) c_->spare_->Release(spareToken_);
  }

  bool TakingDials() override { return extender::TakingDials(); }

  awaitable<Error> CheckRequested() override {
    co_return co_await c_->isConnectionToTargetHostAllowed(t_.address, t_.carrier);
  }

  Error Enter() override {
    // counted on its context while it lives
    conn_ = std::make_shared<clientTargetConnection>(c_, t_.id, t_.network, t_.address, strand_, std::move(place_));
    return c_->addTargetConnection(conn_);
  }

  awaitable<Error> ConnectTarget(std::string host, std::string port) override {
    auto sock = co_await netx::ConnectTCP(std::move(host), std::move(port));
    if (!sock) co_return sock.error();
    tcp::socket& s = conn_->attachTarget(std::move(*sock));
    boost::system::error_code ec;
    const tcp::endpoint peer = s.remote_endpoint(ec);
    co_return ec ? Error::New(netx::ErrorText(ec)) : c_->checkConnectedPeer(peer, t_.address, t_.carrier);
  }

  awaitable<Error> OpenServer(std::string url, bool& usedSpare) override {
    std::optional<netx::PreparedTls> prepared;
    if (spareToken_ != 0) prepared = c_->spare_->Take(std::exchange(spareToken_, 0));
    usedSpare = prepared.has_value();
    // a data WebSocket takes messages as large as the server sends, no larger
    auto ws = co_await c_->dialWebSocket(std::move(url), strand_, std::move(prepared), netx::LookupLane::Dial,
                                         extenderutil::kDataMessageMax);
    if (!ws) co_return ws.error();
    conn_->attachServer(std::make_unique<extenderutil::ExtenderTransport>(std::move(ws->ws), strand_, ws->remoteAddr));
    co_return Error();
  }

  awaitable<Error> Register() override {
    Error reg = co_await conn_->sendRegistration();
    if (!reg) reg = co_await conn_->receiveRegistrationReply();
    co_return reg;
  }

  awaitable<Error> Answer(std::string status, bool carrierReply) override {
    co_return carrierReply ? co_await c_->sendCarrierDialStatus(t_.id, std::move(status))
                           : co_await c_->sendDialStatus(t_.id, std::move(status));
  }

  void AfterServerDial(bool usedSpare) override { c_->afterDataDial(usedSpare); }
  awaitable<void> Close() override { co_await conn_->Close(); }
  awaitable<void> KeepAlive() override { co_await conn_->server().SetKeepalive(c_->params_.WsKeepAliveInterval); }
  void MarkRelaying(const char* kind) override { conn_->markRelaying(kind); }

  void Relay() override {
    // (each task holds its connection)
    auto conn = conn_;
    if (t_.network == "tcp") {
      asio::co_spawn(
          conn->strand, [conn] { return conn->forwardTCP(); }, orv::detached);
    } else {
      asio::co_spawn(
          conn->strand, [conn] { return conn->serverReceiverUDP(); }, orv::detached);
    }
  }

  const std::shared_ptr<clientTargetConnection>& conn() const { return conn_; }

 private:
  std::shared_ptr<Client> c_;
  const DialTarget& t_;
  wstransport::Strand strand_;
  std::shared_ptr<void> place_;
  uint64_t spareToken_;
  std::shared_ptr<clientTargetConnection> conn_;
};

awaitable<std::shared_ptr<clientTargetConnection>> Client::dialOnStrand(DialTarget t, wstransport::Strand strand,
                                                                        DialPlace place) {
  ClientDialIo io(shared_from_this(), t, std::move(strand), std::move(place));
  if (!co_await RunDial(t, io)) co_return nullptr;
  co_return io.conn();
}

awaitable<std::shared_ptr<RelayedConnection>> Client::StartRelay(std::string id, std::string network,
                                                                 std::string address,
                                                                 std::optional<platform::Place> place) {
  std::optional<DialPlace> at;
  if (place) at = DialPlace{std::move(*place), 0};
  co_return co_await continueProcessDialRequest(std::move(id), std::move(network), std::move(address), true,
                                                std::move(at));
}

// ---- the answers ----

awaitable<Error> Client::sendDialStatus(std::string id, std::string status) {
  proto::DialReply rep;
  rep.ID = std::move(id);
  rep.Status = std::move(status);
  auto enc = secsh::Marshal(rep);
  if (!enc) co_return Errorf("Failed to encode dial reply: %v", enc.error());
  if (Error e = co_await trans_->WriteControlMessage(proto::MSG_DIAL_REPLY, enc->View())) {
    co_return Errorf("Failed to send dial reply: %v", e);
  }
  co_return Error();
}

awaitable<Error> Client::sendCarrierDialStatus(std::string id, std::string status) {
  proto::CarrierDialReply rep;
  rep.ID = std::move(id);
  rep.Status = std::move(status);
  rep.CarrierFileTransferEnabled = params_.CarrierFileTransferEnabled;
  auto enc = secsh::Marshal(rep);
  if (!enc) co_return Errorf("failed to encode dial reply: %v", enc.error());
  if (Error e = co_await trans_->WriteControlMessage(proto::MSG_CARRIER_DIAL_REPLY, enc->View())) {
    co_return Errorf("failed to send dial reply: %v", e);
  }
  co_return Error();
}

void Client::afterDataDial(bool usedSpare) {
  if (spare_->Enabled()) spare_->AfterDial(params_.BaseURL, wsDialOptions(), usedSpare);
}

}  // namespace orv::extender
