// An HTTP CONNECT proxy (tinyproxy) on 127.0.0.1, on a fixed port so that it
// can be stopped and started again; with a user and password, it asks for
// them (Basic). Started and ended by the test, by its pid.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testsupport.hpp"

namespace orv::testsupport {

class Tinyproxy {
 public:
  explicit Tinyproxy(std::string user = "", std::string password = "")
      : port_(FreePort()), user_(std::move(user)), password_(std::move(password)) {
    WriteFile(dir_.file("tinyproxy.conf"), "Port " + std::to_string(port_) +
                                               "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\n" +
                                               (user_.empty() ? "" : "BasicAuth " + user_ + " " + password_ + "\n") +
                                               "LogFile \"" + dir_.file("tinyproxy.log") + "\"\nLogLevel Info\n");
  }
  bool Start() {
    const size_t before = Count("listening");
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")});
    return WaitFor([&] { return Count("listening") > before; }, std::chrono::seconds(10));
  }
  // SIGKILL, by its pid, and reaped: every connection through it ends.
  void Stop() { proc_->Kill(); }
  // With the user and password, when there are.
  std::string URL() const {
    return "http://" + (user_.empty() ? "" : user_ + ":" + password_ + "@") + "127.0.0.1:" + std::to_string(port_);
  }
  std::string Log() const { return ReadFileOrEmpty(dir_.file("tinyproxy.log")); }
  // How often `needle` appears in the log.
  size_t Count(const std::string& needle) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  int port_;
  std::string user_, password_;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace orv::testsupport
