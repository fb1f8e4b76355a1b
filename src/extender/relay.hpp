// One relayed connection: its target sockets (one TCP socket, or one UDP
// socket per flow key), its data WebSocket, and the relay tasks. Everything
// of a connection runs on the connection's strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "extender/client.hpp"
#include "extenderutil/transport.hpp"
#include "platform/clock.hpp"

namespace orv::extender {

// One UDP flow: a socket connected to the target for one flow key.
struct UdpFlow {
  UdpFlow(asio::ip::udp::socket s, std::string k) : sock(std::move(s)), key(std::move(k)) {}
  asio::ip::udp::socket sock;
  std::string key;        // the flow key (UDPDatagram.Addr)
  std::string localAddr;  // the socket's local address text (table key)
  platform::Deadline readDeadline{};
  bool closed = false;
};

class clientTargetConnection : public std::enable_shared_from_this<clientTargetConnection> {
 public:
  clientTargetConnection(std::shared_ptr<Client> client, std::string id, std::string network, std::string address,
                         wstransport::Strand strand);

  const std::shared_ptr<Client> client;
  const std::string id;
  const std::string network;
  const std::string address;
  const wstransport::Strand strand;
  std::shared_ptr<void> place;  // the connection's count on its context (platform::Place)

  // Safe to call more than once, from any task.
  awaitable<void> Close();
  // Ends the connection at a stop: the target gets a reset (not a FIN, so a
  // cut transfer shows as cut) and the server a close with 1001.
  awaitable<void> Abort();
  bool isClosed() const { return closed_.load(); }

  // ---- strand only ----
  std::optional<asio::ip::tcp::socket> tcpConn;
  std::map<std::string, std::shared_ptr<UdpFlow>> udpFlows;  // by flow key
  std::unique_ptr<extenderutil::ExtenderTransport> serverTrans;

  // Payload bytes relayed each way and the start of relaying, for the line
  // that ends the connection.
  uint64_t bytesToTarget = 0, bytesToServer = 0;
  std::chrono::steady_clock::time_point relayStart{};
  const char* relayKind = nullptr;  // "tcp", "udp" or "carrier" once relaying
  const char* endReason = nullptr;  // why it ended, when not both ways in order (metrics::kRelayEndReasons)

  awaitable<Error> sendRegistration();
  awaitable<Error> receiveRegistrationReply();
  awaitable<void> forwardTCP();
  awaitable<void> serverReceiverUDP();

 private:
  awaitable<void> closeImpl(int code);
  awaitable<void> targetReceiverTCP();
  awaitable<void> serverReceiverTCP();
  awaitable<Result<std::shared_ptr<UdpFlow>>> newUDPTargetConn(std::string key);
  awaitable<Result<std::shared_ptr<UdpFlow>>> dialUDP(asio::ip::udp::endpoint ep, int attempts, std::string key);
  awaitable<void> targetReceiverUDP(std::shared_ptr<UdpFlow> flow);

  std::atomic<bool> closed_{false};
  bool flowLimitLogged_ = false;  // strand only
  bool emptyKeyLogged_ = false;   // strand only
};

}  // namespace orv::extender
