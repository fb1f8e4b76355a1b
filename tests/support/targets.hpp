// Real target servers on 127.0.0.1 for relay tests: a TCP server with a few
// behaviours and a UDP echo server. Each runs on threads of its own and is
// stopped by its destructor.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::testsupport {

class TcpTarget {
 public:
  enum class Mode {
    Echo,          // echoes everything; after the client's end of input, ends its own sending
    GreetAndRead,  // sends `greeting`, ends its sending at once, then reads until end of input
  };
  explicit TcpTarget(Mode mode = Mode::Echo, std::string greeting = "hello from the target");
  ~TcpTarget();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }
  // GreetAndRead: everything read from the last connection, once it ended.
  std::string Received();
  bool WaitReceivedEnd(int timeoutMs = 10000);

 private:
  void acceptLoop();
  void serve(int fd);
  Mode mode_;
  std::string greeting_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> workers_;
  std::string received_;
  bool receivedEnd_ = false;
};

// Answers every datagram with "echo:" + payload to its sender, and notes the
// senders' ports.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::set<int> SourcePorts();
  int Datagrams();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex m_;
  std::set<int> ports_;
  int count_ = 0;
};

}  // namespace orv::testsupport
