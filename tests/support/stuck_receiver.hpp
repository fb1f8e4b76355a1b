// Test helper: a syslog receiver that never reads. A unix datagram socket
// bound at a fresh path; Fill() queues datagrams until it takes no more, so
// the next sender finds it full; Drain() reads what is queued.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "syslogmodel/syslogmodel.hpp"

namespace orv::testing {

class StuckDatagramReceiver {
 public:
  StuckDatagramReceiver() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-stuck-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = dir_ + "/log.sock";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~StuckDatagramReceiver() {
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  StuckDatagramReceiver(const StuckDatagramReceiver&) = delete;
  StuckDatagramReceiver& operator=(const StuckDatagramReceiver&) = delete;

  bool Bound() const { return bound_; }
  // Settings that send regular lines to this receiver (and to the console).
  syslogmodel::SyslogSettings EventSinkSettings() const {
    syslogmodel::SyslogSettings s;
    s.EventsToStdout = true;
    s.EventsToSyslog = true;
    s.Protocol = "unixgram";
    s.Address = path_;
    return s;
  }
  const std::string& Path() const { return path_; }

  // Sends from a socket of its own until the receiver is full (bounded);
  // returns the number of datagrams queued, or -1 when it never filled.
  int Fill() {
    const int c = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
    int n = 0;
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      for (; n < 100000; ++n) {
        if (::send(c, "x", 1, MSG_DONTWAIT) < 0) break;
      }
    }
    ::close(c);  // (what it sent stays queued at the receiver)
    return n < 100000 ? n : -1;
  }

  // Reads everything queued now; returns the number of datagrams.
  int Drain() {
    char buf[65536];
    int n = 0;
    while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
    return n;
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
};

}  // namespace orv::testing
