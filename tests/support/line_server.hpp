// Test helper: a TCP receiver on 127.0.0.1 with a port of its own (or a unix
// stream receiver at a path) that accepts
// any number of connections and keeps every byte received, per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

class LineServer {
 public:
  // A TCP receiver on 127.0.0.1.
  LineServer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // A unix stream receiver at `path`.
  explicit LineServer(const std::string& path) : path_(path) {
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ::unlink(path.c_str());
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(lfd_, 16);
    thread_ = std::thread([this] { loop(); });
  }
  ~LineServer() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(lfd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  size_t Connections() {
    std::lock_guard lk(m_);
    return data_.size();
  }
  // Bytes received on connection `i`, in order.
  std::string Received(size_t i) {
    std::lock_guard lk(m_);
    return i < data_.size() ? data_[i] : std::string();
  }
  // All bytes received on every connection, one after the other.
  std::string All() {
    std::lock_guard lk(m_);
    std::string r;
    for (const auto& d : data_) r += d;
    return r;
  }

  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  bool WaitConnections(size_t n, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return Connections() >= n; }, timeout);
  }
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
    return WaitUntil([&] { return All().find(needle) != std::string::npos; }, timeout);
  }

 private:
  void loop() {
    while (!stop_) {
      std::vector<pollfd> p{{lfd_, POLLIN, 0}};
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      if (::poll(p.data(), p.size(), 20) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::lock_guard lk(m_);
          fds_.push_back(c);
          data_.emplace_back();
        }
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        std::lock_guard lk(m_);
        if (n > 0) {
          data_[i - 1].append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds_[i - 1]);  // the peer closed: poll ignores -1
          fds_[i - 1] = -1;
        }
      }
    }
  }

  int lfd_ = -1;
  int port_ = 0;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<int> fds_;           // accepted connections; -1 once the peer closed
  std::vector<std::string> data_;  // bytes per connection
};

}  // namespace orv::testing
