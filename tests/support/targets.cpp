/*
 * Runs TCP and UDP servers on loopback in background threads, as peers for relay tests. Each
 * constructor binds a port picked by the kernel before it starts its thread, so the port is known
 * once the object exists. The TCP server has one accepting thread, which starts a worker for each
 * connection. Threads wait in short polls and look at the stop flag when nothing arrives, which
 * lets the destructors join them. A mutex guards the worker list and the results that tests read.
 */
#include "targets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace orv::testsupport {
namespace {

// Port 0 in the bind address makes the kernel choose a free port; getsockname then reads it back,
// and `port` receives it in host byte order.
int boundSocket(int type, int& port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false return instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpTarget::TcpTarget(Mode mode, std::string greeting) : mode_(mode), greeting_(std::move(greeting)) {
  listenFd_ = boundSocket(SOCK_STREAM, port_);
  ::listen(listenFd_, 128);
  // Started after listen, so a client that connects before the first poll simply waits in the
  // backlog.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpTarget::~TcpTarget() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the workers are collected: after this nobody adds to workers_.
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> ws;
  {
    std::lock_guard lk(m_);
    // The threads are joined outside the lock, because a GreetAndRead worker takes m_ to store its
    // result and would otherwise deadlock with this destructor.
    ws.swap(workers_);
  }
  for (auto& t : ws) t.join();
}

void TcpTarget::acceptLoop() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    std::lock_guard lk(m_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TcpTarget::serve(int fd) {
  char buf[65536];
  if (mode_ == Mode::GreetAndRead) {
    writeAll(fd, greeting_.data(), greeting_.size());
    ::shutdown(fd, SHUT_WR);
    std::string got;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) == 0) {
        if (stop_) break;
        continue;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    std::lock_guard lk(m_);
    // Text and flag change under one lock, so whoever sees receivedEnd_ also gets the complete
    // text.
    received_ = got;
    receivedEnd_ = true;
  } else {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) == 0) {
        if (stop_) break;
        continue;
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!writeAll(fd, buf, static_cast<size_t>(n))) break;
    }
    ::shutdown(fd, SHUT_WR);
  }
  ::close(fd);
}

std::string TcpTarget::Received() {
  std::lock_guard lk(m_);
  return received_;
}

bool TcpTarget::WaitReceivedEnd(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lk(m_);
      if (receivedEnd_) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

UdpEcho::UdpEcho() {
  fd_ = boundSocket(SOCK_DGRAM, port_);
  th_ = std::thread([this] {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Zero is not an error here: an empty datagram is valid and is answered with "echo:".
      if (n < 0) continue;
      {
        // Recorded before the reply goes out, so a client that has its echo already finds itself
        // counted. Three datagrams from one port give one entry in ports_ and a count of 3.
        std::lock_guard lk(m_);
        ports_.insert(ntohs(from.sin_port));
        ++count_;
      }
      std::string reply = "echo:" + std::string(buf, static_cast<size_t>(n));
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

UdpEcho::~UdpEcho() {
  stop_ = true;
  // The thread must be gone before its descriptor is closed; it notices stop_ within about 100 ms.
  th_.join();
  ::close(fd_);
}

std::set<int> UdpEcho::SourcePorts() {
  std::lock_guard lk(m_);
  return ports_;
}

int UdpEcho::Datagrams() {
  std::lock_guard lk(m_);
  return count_;
}

}  // namespace orv::testsupport
