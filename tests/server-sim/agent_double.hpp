// A minimal agent-side double for testing the simulated server: WebSocket
// dial (netx), framing (ExtenderTransport) and the record codec, plus a small
// dial server that relays like the agent does (connect to the target, open
// the data WebSocket, target registration, dial reply, relay with half-close).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "extender_protocol/extender_protocol.hpp"
#include "extenderutil/transport.hpp"
#include "misc/error.hpp"

namespace orv::simtest {

using Millis = std::chrono::milliseconds;
using Transport = std::shared_ptr<extenderutil::ExtenderTransport>;

struct Opened {
  Transport trans;
  std::vector<std::string> setCookies;
};

// Opens a WebSocket (blocking) trusting `caPEM`, with a Cookie header when
// `cookie` is not empty.
Result<Opened> Open(const std::string& url, const std::string& caPEM, const std::string& cookie = "");

// A registration request with the given credentials and protocol.
extender_protocol::RegistrationRequest_v4 Registration(const std::string& id, const std::string& secret,
                                                       const std::string& protocol);

// Blocking I/O on a transport, each read bounded by `timeout` (a read that
// runs out of time closes the connection).
extenderutil::ControlMessage ReadControl(const Transport& t, Millis timeout = Millis(5000));
extenderutil::DataMessage ReadData(const Transport& t, Millis timeout = Millis(5000));
Error WriteControl(const Transport& t, uint8_t type, const std::string& payload);
Error WriteData(const Transport& t, const std::string& data);
Error SendEOF(const Transport& t);
void Close(const Transport& t);

template <class R>
Error Send(const Transport& t, uint8_t type, const R& record) {
  auto b = secsh::Marshal(record);
  if (!b) return b.error();
  return WriteControl(t, type, std::string(b->View()));
}

template <class R>
Error Decode(const std::string& payload, R& out) {
  return secsh::Unmarshal(payload, out);
}

// Opens the control WebSocket and registers; returns the transport after
// reading the reply (which must be an accepting type 3).
Result<Opened> Connect(const std::string& url, const std::string& caPEM, const std::string& id,
                       const std::string& secret, const std::string& protocol, const std::string& cookie = "");

// Serves the dial requests of a registered control connection the way the
// agent does. Other control messages are kept.
class DialServer {
 public:
  DialServer(Transport control, std::string baseURL, std::string caPEM, std::string id, std::string secret);
  ~DialServer();
  std::vector<extenderutil::ControlMessage> Others() const;
  int Dials() const;
  // Upgrade offers (type 17) are answered with this ErrorMsg (empty: accepted).
  void AnswerUpgrades(std::string errorMsg);

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace orv::simtest
