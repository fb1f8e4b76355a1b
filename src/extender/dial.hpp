// The dial sequence: one dial request of the server from its checks to its
// relay, in order, with every failure's answer to the server and log line.
// The sequence decides; DialIo does the work (dial.cpp has the control
// session's, tests a fake).
#pragma once

#include <string>

#include "misc/error.hpp"
#include "platform/asio.hpp"

namespace orv::extender {

// One dial as the sequence sees it.
struct DialTarget {
  std::string id, network, address;
  bool carrier = false;  // a Carrier's dial: answered with the Carrier's reply on success
  std::string baseURL;   // the server service's URL; the data WebSocket is at baseURL/id
};

// The work of one dial's steps. Each returns the step's failure.
class DialIo {
 public:
  virtual ~DialIo() = default;
  // Whether the agent takes dials (not when it is stopping).
  virtual bool TakingDials() = 0;
  // The requested address against the target policy.
  virtual awaitable<Error> CheckRequested() = 0;
  // The connection's record, entered in the session's table.
  virtual Error Enter() = 0;
  // Connects the TCP target and checks the address actually connected.
  virtual awaitable<Error> ConnectTarget(std::string host, std::string port) = 0;
  // Opens the data WebSocket to `url`; `usedSpare` tells whether a spare
  // connection made ahead served it.
  virtual awaitable<Error> OpenServer(std::string url, bool& usedSpare) = 0;
  // The target registration on the data WebSocket.
  virtual awaitable<Error> Register() = 0;
  // Answers the dial: a plain dial reply, or the Carrier's one.
  virtual awaitable<Error> Answer(std::string status, bool carrierReply) = 0;
  // Once a data WebSocket was tried: the spare connection for the next dial.
  virtual void AfterServerDial(bool usedSpare) = 0;
  // Closes the connection (it leaves the table).
  virtual awaitable<void> Close() = 0;
  // Keep-alive on the data WebSocket.
  virtual awaitable<void> KeepAlive() = 0;
  // Marks the start of relaying (`kind`: "tcp", "udp" or "carrier").
  virtual void MarkRelaying(const char* kind) = 0;
  // Starts the relay tasks.
  virtual void Relay() = 0;
};

// Runs the dial; true when the connection relays, false when the dial failed
// (and was answered, unless the answer itself failed).
awaitable<bool> RunDial(const DialTarget& t, DialIo& io);

}  // namespace orv::extender
