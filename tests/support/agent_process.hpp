// The real agent program, run by a test in a private mount namespace whose
// /opt/orvane is a temporary directory of the test: settings files, the
// certificate files and the upgrade markers live there, and the test reads
// and writes them on its side of the mount. Standard output and standard
// error come back merged, line by line (unless standard error is sent to a
// file). The process is ended by its pid.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport.hpp"

namespace orv::testsupport {

struct AgentOptions {
  std::string binary;    // the program (orvane-extender / orvane-carrier)
  std::string settings;  // settings file text
  std::string settingsName = "extender-config";
  std::vector<std::string> args = {"-run"};
  std::vector<std::string> env;  // extra "NAME=value" entries
  // Files to create first, relative to /opt/orvane ("extender/upgrades/.upgraded").
  std::map<std::string, std::string> files;
  std::string root;  // reuse this directory as /opt/orvane (empty: a new one)
  // Only etc/ and the settings file: the agent makes every other directory.
  bool bare = false;
  // Keeps this process's mount propagation (the agent's namespace still
  // gets its own /opt/orvane): network namespaces that a container engine
  // started by the agent mounts under a shared /run/netns are then seen here.
  bool keepPropagation = false;
  // Standard error into this file (a host path) instead of with standard
  // output; Output() is then standard output alone.
  std::string stderrFile;
  // The agent's /etc/resolv.conf names a DNS server on a loopback address
  // where nothing listens: a name outside /etc/hosts fails at once and no
  // look-up leaves the machine.
  bool privateResolver = true;
};

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions o);
  ~AgentProcess();
  // The host path that is /opt/orvane inside the agent's namespace.
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  ChildProcess& Process() { return *proc_; }
  std::optional<std::string> WaitFor(const std::string& needle,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return proc_->WaitFor(needle, timeout);
  }
  const std::string& Output() const { return proc_->Output(); }
  // Waits for the end; the exit status or -1.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) { return proc_->Wait(timeout); }

  // The agent binaries of this build.
  static std::string ExtenderBinary();
  static std::string CarrierBinary();

 private:
  std::unique_ptr<TempDir> ownRoot_, resolvDir_;
  std::string root_;
  std::unique_ptr<ChildProcess> proc_;
};

// A TOML basic string (quoted, escaped) for a settings file.
std::string TomlString(const std::string& s);

}  // namespace orv::testsupport
