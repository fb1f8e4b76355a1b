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
#include "extender/control.hpp"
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

class ClientDialIo;

class clientTargetConnection : public RelayedConnection, public std::enable_shared_from_this<clientTargetConnection> {
 public:
  // `place`: the connection's count on its context (platform::Place), held
  // while it lives.
  clientTargetConnection(std::shared_ptr<Client> client, std::string id, std::string network, std::string address,
                         wstransport::Strand strand, std::shared_ptr<void> place = nullptr);

  const std::shared_ptr<Client> client;
  const std::string id;
  const std::string network;
  const std::string address;
  const wstransport::Strand strand;

  // Safe to call more than once, from any task.
  awaitable<void> Close();
  // Ends the connection at a stop: the target gets a reset (not a FIN, so a
  // cut transfer shows as cut) and the server a close with 1001.
  awaitable<void> Abort();
  bool isClosed() const override { return closed_.load(); }

 private:
  // ---- the dial's steps (dial.cpp), on the strand ----
  friend class ClientDialIo;
  // The connected TCP target, and the data WebSocket to the server.
  asio::ip::tcp::socket& attachTarget(asio::ip::tcp::socket s);
  void attachServer(std::unique_ptr<extenderutil::ExtenderTransport> t);
  extenderutil::ExtenderTransport& server() { return *serverTrans_; }
  // Relaying starts now; `kind`: "tcp", "udp" or "carrier".
  void markRelaying(const char* kind);
  awaitable<Error> sendRegistration();
  awaitable<Error> receiveRegistrationReply();
  // The relay tasks.
  awaitable<void> forwardTCP();
  awaitable<void> serverReceiverUDP();

  awaitable<void> closeImpl(int code);
  awaitable<void> targetReceiverTCP();
  awaitable<void> serverReceiverTCP();
  awaitable<Result<std::shared_ptr<UdpFlow>>> newUDPTargetConn(std::string key);
  awaitable<Result<std::shared_ptr<UdpFlow>>> dialUDP(asio::ip::udp::endpoint ep, int attempts, std::string key);
  awaitable<void> targetReceiverUDP(std::shared_ptr<UdpFlow> flow);

  const std::shared_ptr<void> place_;  // held, never read: the count goes with the connection
  std::atomic<bool> closed_{false};

  // ---- strand only ----
  std::optional<asio::ip::tcp::socket> tcpConn_;
  std::map<std::string, std::shared_ptr<UdpFlow>> udpFlows_;  // by flow key
  std::unique_ptr<extenderutil::ExtenderTransport> serverTrans_;
  // Payload bytes relayed each way and the start of relaying, for the line
  // that ends the connection.
  uint64_t bytesToTarget_ = 0, bytesToServer_ = 0;
  std::chrono::steady_clock::time_point relayStart_{};
  const char* relayKind_ = nullptr;  // "tcp", "udp" or "carrier" once relaying
  const char* endReason_ = nullptr;  // why it ended, when not both ways in order (metrics::kRelayEndReasons)
  bool flowLimitLogged_ = false;
  bool emptyKeyLogged_ = false;
};

}  // namespace orv::extender
