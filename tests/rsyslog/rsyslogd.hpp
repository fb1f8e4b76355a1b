// Test helper: a real rsyslogd in the foreground with a configuration of its
// own: TCP and UDP inputs on loopback ports, unix datagram sockets at paths of
// its own, and every message written raw, one per line, to a file per input
// socket group.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orv::testing {

// A loopback port that was free a moment ago.
inline int FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

inline bool SendTo(int type, const sockaddr* sa, socklen_t len, const std::string& data) {
  const int fd = ::socket(sa->sa_family, type, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, sa, len) == 0 &&
            ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  ::close(fd);
  return ok;
}

class Rsyslogd {
 public:
  struct Options {
    bool tcp = true, udp = true;
    // unix datagram sockets; messages of the socket with index i go to
    // OutputFile(i)
    std::vector<std::string> unixSockets;
  };

  Rsyslogd(std::string dir, Options opt) : dir_(std::move(dir)), opt_(std::move(opt)) {
    std::filesystem::create_directories(dir_);
    if (opt_.tcp) tcpPort_ = FreePort(SOCK_STREAM);
    if (opt_.udp) udpPort_ = FreePort(SOCK_DGRAM);
    writeConfig();
  }
  ~Rsyslogd() { Stop(); }

  int TcpPort() const { return tcpPort_; }
  int UdpPort() const { return udpPort_; }
  std::string TcpAddress() const { return "127.0.0.1:" + std::to_string(tcpPort_); }
  std::string UdpAddress() const { return "127.0.0.1:" + std::to_string(udpPort_); }
  // The file that receives the messages of the network inputs and of the
  // first unix socket (index 0), or of the unix socket with index `i`.
  std::string OutputFile(size_t i = 0) const { return dir_ + "/out" + std::to_string(i) + ".log"; }

  // Starts the daemon and waits (bounded) until every input accepts
  // messages. Returns false when it did not come up.
  bool Start() {
    if (pid_ > 0) return true;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_ + "/rsyslogd.out";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    const std::string conf = dir_ + "/rsyslog.conf", pidf = dir_ + "/rsyslogd.pid";
    std::vector<std::string> args = {"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", pidf};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    return waitReady();
  }

  // Stops the daemon started by Start (by its pid) and waits for it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  bool Running() const { return pid_ > 0; }

  std::vector<std::string> Lines(size_t file = 0) const {
    std::vector<std::string> out;
    std::ifstream in(OutputFile(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // The first received line that contains `needle`, waiting for it (bounded).
  std::optional<std::string> WaitLine(const std::string& needle,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                      size_t file = 0) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (const auto& l : Lines(file)) {
        if (l.find(needle) != std::string::npos) return l;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Sends a line to the TCP input by hand.
  bool SendTcp(const std::string& data) const {
    const sockaddr_in sa = loopback(tcpPort_);
    return SendTo(SOCK_STREAM, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, data);
  }
  bool SendUdp(const std::string& data) const {
    const sockaddr_in sa = loopback(udpPort_);
    return SendTo(SOCK_DGRAM, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, data);
  }
  bool SendUnix(size_t i, const std::string& data) const {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, opt_.unixSockets[i].c_str(), sizeof sa.sun_path - 1);
    return SendTo(SOCK_DGRAM, reinterpret_cast<const sockaddr*>(&sa), sizeof sa, data);
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
  }

  void writeConfig() {
    std::ostringstream c;
    c << "global(workDirectory=\"" << dir_ << "\")\n";
    c << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n";
    const size_t files = std::max<size_t>(1, opt_.unixSockets.size());
    for (size_t i = 0; i < files; ++i) {
      c << "ruleset(name=\"to" << i << "\") { action(type=\"omfile\" file=\"" << OutputFile(i)
        << "\" template=\"raw\") }\n";
    }
    if (opt_.tcp) {
      c << "module(load=\"imtcp\")\n";
      c << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << tcpPort_ << "\" ruleset=\"to0\")\n";
    }
    if (opt_.udp) {
      c << "module(load=\"imudp\")\n";
      c << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << udpPort_ << "\" ruleset=\"to0\")\n";
    }
    if (!opt_.unixSockets.empty()) {
      c << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n";
      for (size_t i = 0; i < opt_.unixSockets.size(); ++i) {
        // the regular parsers, so that the raw message is the datagram as sent
        c << "input(type=\"imuxsock\" Socket=\"" << opt_.unixSockets[i]
          << "\" UseSpecialParser=\"off\" ParseHostname=\"off\" ruleset=\"to" << i << "\")\n";
      }
    }
    std::ofstream(dir_ + "/rsyslog.conf") << c.str();
  }

  // Probes every input until each probe has been written out.
  bool waitReady() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool tcpOk = !opt_.tcp, udpOk = !opt_.udp;
    std::vector<bool> unixOk(opt_.unixSockets.size(), false);
    // probes of this start only: the output files keep earlier lines
    const std::string base = "rsyslogd-probe-" + std::to_string(++starts_) + "-";
    auto has = [&](const std::vector<std::string>& ls, const std::string& kind) {
      for (const auto& l : ls) {
        if (l.find(base) != std::string::npos && l.ends_with(kind)) return true;
      }
      return false;
    };
    for (int round = 0;; ++round) {
      const std::string tag = "<46>" + base + std::to_string(round);
      if (!tcpOk) SendTcp(tag + "-tcp\n");
      if (!udpOk) SendUdp(tag + "-udp\n");
      for (size_t i = 0; i < unixOk.size(); ++i) {
        if (!unixOk[i]) SendUnix(i, tag + "-unix" + std::to_string(i) + "\n");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const auto l0 = Lines(0);
      if (!tcpOk) tcpOk = has(l0, "-tcp");
      if (!udpOk) udpOk = has(l0, "-udp");
      for (size_t i = 0; i < unixOk.size(); ++i) {
        if (!unixOk[i]) unixOk[i] = has(Lines(i), "-unix" + std::to_string(i));
      }
      bool all = tcpOk && udpOk;
      for (bool u : unixOk) all = all && u;
      if (all) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it died
        pid_ = -1;
        return false;
      }
    }
  }

  std::string dir_;
  Options opt_;
  int tcpPort_ = 0, udpPort_ = 0;
  pid_t pid_ = -1;
  int starts_ = 0;
};

}  // namespace orv::testing
