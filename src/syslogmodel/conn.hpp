// A blocking client socket for the event sinks: tcp, udp (and their 4/6
// forms), unix (stream) and unixgram (datagram) networks.
#pragma once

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

  // Writes the whole text (one datagram on datagram sockets).
  Error Write(std::string_view data);
  void Close();
  // The local address as text ("127.0.0.1:40000", a socket path, or empty).
  std::string LocalAddr() const;

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool datagram_ = false;
};

}  // namespace orv::syslogmodel
