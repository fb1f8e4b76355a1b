// The UDP relay: one connected UDP socket per flow key towards the target,
// idle flows ending after UDPConnectionTimeout, all sockets of a client held
// in one least-recently-used table.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include "extender/memtrim.hpp"
#include "extender/relay.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "netx/dial.hpp"
#include "netx/lookup.hpp"
#include "secsh/marshal.hpp"

namespace orv::extender {

namespace proto = extender_protocol;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The formatter takes a TCP endpoint, so the UDP address and port are rewrapped in one; no TCP
// socket is involved.
std::string endpointText(const udp::endpoint& ep) {
  return netx::EndpointText(asio::ip::tcp::endpoint(ep.address(), ep.port()));
}

// Waits until the flow's read deadline has passed (it may move while waiting).
awaitable<void> untilDeadline(std::shared_ptr<UdpFlow> flow) {
  // The deadline is read again after each sleep. If it stood at 60 s and traffic at 50 s moved it
  // to 110 s, the wake-up at 60 s finds 50 s left and sleeps again.
  for (;;) {
    const auto left = flow->readDeadline - platform::Mono();
    if (left <= platform::Duration::zero()) co_return;
    if (!co_await platform::Sleep(left)) co_return;
  }
}

}  // namespace

awaitable<void> clientTargetConnection::serverReceiverUDP() {
  auto self = shared_from_this();
  const auto timeout = client->Params().UDPConnectionTimeout;
  for (;;) {
    auto msg = co_await serverTrans_->ReadDataMessage();
    if (msg.err) {
      if (!wstransport::IsOrderlyEnd(msg.err)) logging::Errorf("Connection[%s]: Server read error: %v", id, msg.err);
      if (!endReason_) endReason_ = wstransport::IsOrderlyEnd(msg.err) ? "server_closed" : "server_error";
      break;
    }
    proto::UDPDatagram dg;
    if (Error e = secsh::Unmarshal(msg.data, dg)) {
      logging::Errorf("Connection[%s]: Marshalling error: %v", id, e);
      if (!endReason_) endReason_ = "server_error";
      break;
    }
    if (dg.Version != proto::UDPDatagram::kVersion) {
      logging::Errorf("Connection[%s]: protocol version mismatch: %d", id, dg.Version);
      if (!endReason_) endReason_ = "server_error";
      break;
    }
    if (dg.Addr.empty()) {
      // the target's answers of a flow without a key could not be sent back:
      // its datagrams are dropped, the connection and its other flows go on
      if (!emptyKeyLogged_) {
        emptyKeyLogged_ = true;
        logging::Errorf("Connection[%s]: targetReceiverUDP: no address found for connection", id);
      }
      continue;
    }
    std::shared_ptr<UdpFlow> flow;
    if (auto it = udpFlows_.find(dg.Addr); it != udpFlows_.end() && !it->second->closed) {
      flow = it->second;
    } else if (udpFlows_.size() >= client->Params().UDPMaxFlowsPerConnection) {
      // one connection may not take the process's descriptors: a datagram
      // that would open a flow beyond the limit is dropped, the connection
      // and its other flows go on
      if (!flowLimitLogged_) {
        flowLimitLogged_ = true;
        logging::Errorf("Connection[%s]: UDP flow limit of %d reached, datagrams of new flows are dropped", id,
                        client->Params().UDPMaxFlowsPerConnection);
      }
      continue;
    } else {
      auto created = co_await newUDPTargetConn(dg.Addr);
      if (!created) {
        logging::Errorf("Connection[%s]: %v", id, created.error());
        if (!endReason_) endReason_ = "target_error";
        break;
      }
      flow = *created;
    }
    // every datagram from the server pushes the flow's deadlines forward
    flow->readDeadline = platform::Mono() + timeout;
    bytesToTarget_ += dg.Payload.size();
    metrics::BytesToTarget().Inc(dg.Payload.size());
    auto [ec, n] = co_await flow->sock.async_send(asio::buffer(dg.Payload.data(), dg.Payload.size()), use_nothrow);
    if (ec) {
      logging::Errorf("Connection[%s]: Target write error: %v", id, Error::New(netx::ErrorText(ec)));
      if (!endReason_) endReason_ = "target_error";
      break;
    }
  }
  co_await Close();
  logging::Debugf("Connection[%s]: closed server connection", id);
}

awaitable<Result<std::shared_ptr<UdpFlow>>> clientTargetConnection::newUDPTargetConn(std::string key) {
  auto self = shared_from_this();
  auto hp = misc::SplitHostPort(address);
  if (!hp) co_return Errorf("connect to target %s/%s failed: %w", network, address, hp.error());
  const std::string& host = hp->first;
  const std::string& port = hp->second;
  udp::endpoint target;
  if (auto lit = netx::LiteralEndpoint(host, port)) {
    target = udp::endpoint(lit->address(), lit->port());
  } else {
    auto found = co_await netx::Lookup(host, port);
    if (!found) {
      co_return Errorf("connect to target %s/%s failed: %w", network, address,
                       Errorf("lookup %s: %v", host, found.error()));
    }
    target = udp::endpoint(found->front().address(), found->front().port());
  }
  auto flow = co_await dialUDP(target, 2, key);
  if (!flow) co_return Errorf("connect to target %s/%s failed: %w", network, address, flow.error());
  boost::system::error_code ec;
  const udp::endpoint peer = (*flow)->sock.remote_endpoint(ec);
  Error refused = ec ? Error::New(netx::ErrorText(ec))
                     : client->checkConnectedPeer(asio::ip::tcp::endpoint(peer.address(), peer.port()), address, false);
  if (refused) {
    client->udpConnCache().Remove((*flow)->localAddr);
    co_return Errorf("connect to target %s/%s failed: %w", network, address, refused);
  }
  udpFlows_[key] = *flow;
  asio::co_spawn(
      strand, [self, f = *flow] { return self->targetReceiverUDP(f); }, orv::detached);
  co_return *flow;
}

awaitable<Result<std::shared_ptr<UdpFlow>>> clientTargetConnection::dialUDP(udp::endpoint ep, int attempts,
                                                                            std::string key) {
  Error last;
  for (int i = 0; i < attempts; ++i) {
    udp::socket sock(strand);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
      // no descriptors left: make room in the table and try again
      last = Errorf("dial udp %s: socket: %s", endpointText(ep), netx::ErrorText(ec));
      co_await client->udpConnCache().RemoveOldest();
      continue;
    }
    sock.connect(ep, ec);
    if (ec) {
      // a failure of the connect call (such as no local port left)
      last = Errorf("dial udp %s: connect: %s", endpointText(ep), netx::ErrorText(ec));
      co_await client->udpConnCache().RemoveOldest();
      continue;
    }
    auto flow = std::make_shared<UdpFlow>(std::move(sock), key);
    flow->localAddr = endpointText(flow->sock.local_endpoint(ec));
    std::weak_ptr<UdpFlow> weak = flow;
    // sockets are closed on their connection's strand (the table runs the
    // close action there)
    client->udpConnCache().Add(flow->localAddr, strand, [weak] {
      if (auto f = weak.lock()) {
        boost::system::error_code ignore;
        f->closed = true;
        f->sock.close(ignore);
      }
    });
    co_return flow;
  }
  co_return last;
}

awaitable<void> clientTargetConnection::targetReceiverUDP(std::shared_ptr<UdpFlow> flow) {
  auto self = shared_from_this();
  const auto timeout = client->Params().UDPConnectionTimeout;
  metrics::UdpFlows().Inc();
  ConnectionOpened();
  std::unique_ptr<char[]> buf(new char[65536]);
  for (;;) {
    flow->readDeadline = platform::Mono() + timeout;
    auto r = co_await (flow->sock.async_receive(asio::buffer(buf.get(), 65536), use_nothrow) || untilDeadline(flow));
    if (r.index() == 1) {
      logging::Debugf("targetReceiver(): error reading from udpConn: %v\n",
                      Errorf("read udp %s->%s: i/o timeout", flow->localAddr, address));
      break;
    }
    auto [ec, n] = std::get<0>(r);
    if (ec) {
      logging::Debugf("targetReceiver(): error reading from udpConn: %v\n", Error::New(netx::ErrorText(ec)));
      break;
    }
    client->udpConnCache().Touch(flow->localAddr);
    bytesToServer_ += n;
    metrics::BytesToServer().Inc(n);
    proto::UDPDatagram dg;
    dg.Addr = flow->key;
    dg.Payload.assign(buf.get(), buf.get() + n);
    auto enc = secsh::Marshal(dg);
    if (!enc) {
      logging::Debugf("Connection[%s]: Marshalling error: %s", id, enc.error());
      continue;
    }
    if (Error e = co_await serverTrans_->WriteDataMessage(enc->View())) {
      logging::Errorf("Connection[%s]: Server write error: %v", id, e);
      break;
    }
  }
  if (auto it = udpFlows_.find(flow->key); it != udpFlows_.end() && it->second == flow) udpFlows_.erase(it);
  metrics::UdpFlows().Dec();
  buf.reset();
  ConnectionEnded();
  // An ended flow's socket leaves the table now rather than when the table
  // happens to evict it: idle flows hold no descriptors.
  if (!flow->closed && !flow->localAddr.empty()) client->udpConnCache().Remove(flow->localAddr);
  logging::Debugf("Connection[%s]: closed target connection from %s", id, flow->localAddr);
}

}  // namespace orv::extender
