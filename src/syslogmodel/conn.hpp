// A blocking client socket for the event sinks: tcp, udp (and their 4/6
// forms), unix (stream) and unixgram (datagram) networks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "misc/error.hpp"

namespace orv::syslogmodel {

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to `address` over `network`.
  static Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address);

  // Writes the whole text (one datagram on datagram sockets). A datagram
  // socket whose receiver does not read is waited for at most 100 ms, and
  // not at all while the previous datagram found it so: the datagram is then
  // dropped (counted) and the error is ErrReceiverBusy().
  Error Write(std::string_view data);
  void Close();
  // The local address as text ("127.0.0.1:40000", a socket path, or empty).
  std::string LocalAddr() const;

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool datagram_ = false;
  bool stalled_ = false;
};

// A datagram dropped because the receiver did not take it in time; the
// connection itself is fine (no reconnect).
const Error& ErrReceiverBusy();

// Datagrams dropped so, since the start.
uint64_t DatagramsDropped();

}  // namespace orv::syslogmodel
