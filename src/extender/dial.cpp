// Dial handling: a dial request checked against the target policy, the
// target connected, the data WebSocket opened and registered, the reply sent
// and the relay started, all on the I/O context the connection will live on.
#include "extender/relay.hpp"

#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "netx/dial.hpp"
#include "netx/url.hpp"
#include "platform/runtime.hpp"

namespace orv::extender {

using asio::ip::tcp;

namespace {

// A reserved spare connection that the dial ends without is given back.
struct SpareReservation {
  netx::SpareConnection& spare;
  uint64_t token;
  ~SpareReservation() {
    if (token != 0) spare.Release(token);
  }
};

}  // namespace

awaitable<std::shared_ptr<clientTargetConnection>> Client::continueProcessDialRequest(std::string id,
                                                                                     std::string network,
                                                                                     std::string address,
                                                                                     bool carrier,
                                                                                     std::optional<DialPlace> place) {
  // Everything of one relayed connection runs on one I/O context: the dial
  // goes on where it was placed when it already runs on one.
  auto ex = co_await asio::this_coro::executor;
  if (auto* io = ex.target<platform::IoExec>(); io && io->running_in_this_thread()) {
    if (!place) place = DialPlace{platform::Place{*io, platform::CountConnection(*io)}, 0};
    co_return co_await dialOnStrand(std::move(id), std::move(network), std::move(address), carrier, *io,
                                    std::move(*place));
  }
  if (place && place->spareToken != 0) spare_->Release(place->spareToken);
  DialPlace here = placeDial();
  auto strand = here.place.ex;
  co_return co_await asio::co_spawn(
      strand, dialOnStrand(std::move(id), std::move(network), std::move(address), carrier, strand, std::move(here)),
      asio::use_awaitable);
}

awaitable<std::shared_ptr<clientTargetConnection>> Client::dialOnStrand(std::string id, std::string network,
                                                                        std::string address, bool carrier,
                                                                        wstransport::Strand strand,
                                                                        DialPlace place) {
  SpareReservation reserved{*spare_, place.spareToken};
  const auto started = std::chrono::steady_clock::now();
  auto self = shared_from_this();
  logging::Debugf("Connection[%s]: connect to target %s/%s", id, network, address);

  auto failQuiet = [&](const Error& e) -> awaitable<std::shared_ptr<clientTargetConnection>> {
    metrics::DialEnded(false, started);
    if (Error se = co_await sendDialStatus(id, e.Text())) logging::Errorf(se);
    co_return nullptr;
  };
  auto fail = [&](const Error& e) -> awaitable<std::shared_ptr<clientTargetConnection>> {
    logging::Errorf("Connection[%s]: connect to target %s/%s failed: %v", id, network, address, e);
    co_return co_await failQuiet(e);
  };

  // a stopping agent takes no new dials
  if (!TakingDials()) co_return co_await fail(Error::New("the agent is stopping"));

  // 2. policy
  if (Error e = co_await isConnectionToTargetHostAllowed(address, carrier)) co_return co_await fail(e);

  // A network other than tcp or udp would leave a record nothing ever
  // closes: it is refused like a failed dial.
  if (network != "tcp" && network != "udp") {
    co_return co_await fail(Errorf("dial %s: unknown network %s", network, network));
  }

  // 3. the table entry
  auto conn = std::make_shared<clientTargetConnection>(self, id, network, address, strand);
  conn->place = std::move(place.place.share);  // counted on its context while it lives
  if (Error e = addTargetConnection(conn)) co_return co_await fail(e);

  // 4. the TCP target
  if (network == "tcp") {
    auto hp = misc::SplitHostPort(address);
    if (!hp) {
      co_await conn->Close();
      co_return co_await fail(Errorf("dial tcp %s: %v", address, hp.error()));
    }
    auto sock = co_await netx::ConnectTCP(hp->first, hp->second);
    if (!sock) {
      co_await conn->Close();
      co_return co_await fail(sock.error());
    }
    conn->tcpConn.emplace(std::move(*sock));
    boost::system::error_code ec;
    const tcp::endpoint peer = conn->tcpConn->remote_endpoint(ec);
    Error refused = ec ? Error::New(netx::ErrorText(ec)) : checkConnectedPeer(peer, address, carrier);
    if (refused) {
      co_await conn->Close();
      co_return co_await fail(refused);
    }
  }

  // 5. the data WebSocket
  const std::string url = params_.BaseURL + "/" + netx::PathEscape(id);
  logging::Debugf("Connection[%s]: connect to server %s", id, url);
  std::optional<netx::PreparedTls> prepared;
  if (reserved.token != 0) prepared = spare_->Take(std::exchange(reserved.token, 0));
  const bool usedSpare = prepared.has_value();
  // a data WebSocket takes messages as large as the server sends, no larger
  auto ws = co_await dialWebSocket(url, strand, std::move(prepared), netx::LookupLane::Dial, extenderutil::kDataMessageMax);
  if (!ws) {
    afterDataDial(usedSpare);
    co_await conn->Close();
    logging::Errorf("Connection[%s]: connect to server %s failed: %v", id, url, ws.error());
    co_return co_await failQuiet(ws.error());
  }
  conn->serverTrans = std::make_unique<extenderutil::ExtenderTransport>(std::move(ws->ws), strand, ws->remoteAddr);

  // 6. target registration
  logging::Debugf("Connection[%s]: Authenticating...", id);
  Error reg = co_await conn->sendRegistration();
  if (!reg) reg = co_await conn->receiveRegistrationReply();
  if (reg) {
    afterDataDial(usedSpare);
    co_await conn->Close();
    logging::Errorf("Connection[%s]: Registration failed: %v", id, reg);
    co_return co_await failQuiet(reg);
  }

  // 7. success report
  Error sent = carrier ? co_await sendCarrierDialStatus(id, "") : co_await sendDialStatus(id, "");
  // the next dial's connection is made once this one's answer is out
  afterDataDial(usedSpare);
  if (sent) {
    co_await conn->Close();
    logging::Errorf(carrier ? "Connection[%s]: Carrier registration failed: %v" : "Connection[%s]: Registration failed: %v",
                    id, sent);
    metrics::DialEnded(false, started);
    co_return nullptr;
  }

  // 8., 9.
  co_await conn->serverTrans->SetKeepalive(params_.WsKeepAliveInterval);
  logging::Debugf("Connection[%s]: connected", id);
  conn->relayStart = std::chrono::steady_clock::now();
  conn->relayKind = carrier ? "carrier" : network == "tcp" ? "tcp" : "udp";
  logging::Infof("Connection[%s]: relaying %s/%s", id, network, address);
  metrics::DialEnded(true, started);
  metrics::RelayOpened(conn->relayKind);

  // 10. the relay, on the connection's strand
  // (each task holds its connection)
  if (network == "tcp") {
    asio::co_spawn(conn->strand, [conn] { return conn->forwardTCP(); }, orv::detached);
  } else {
    asio::co_spawn(conn->strand, [conn] { return conn->serverReceiverUDP(); }, orv::detached);
  }
  co_return conn;
}

}  // namespace orv::extender
