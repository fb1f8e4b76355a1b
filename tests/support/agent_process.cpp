/*
 * Lays out a directory tree on the host, then starts the agent through a shell in a new mount
 * namespace where that tree is bound over /opt/orvane. Everything is written before the start, so
 * the agent finds its settings at once. unshare, sh and the agent replace one another by exec, so
 * the pid held by proc_ ends up as the agent's own and Kill() reaches it directly.
 */
#include "agent_process.hpp"

#include <sys/stat.h>

#include <filesystem>

namespace orv::testsupport {

AgentProcess::AgentProcess(AgentOptions o) {
  if (o.root.empty()) {
    ownRoot_ = std::make_unique<TempDir>();
    root_ = ownRoot_->path();
  } else {
    root_ = o.root;
  }
  // the layout an installed package provides
  std::filesystem::create_directories(root_ + "/etc");
  if (!o.bare) {
    std::filesystem::create_directories(root_ + "/extender/upgrades");
    std::filesystem::create_directories(root_ + "/carrier");
  }
  WriteFile(root_ + "/etc/" + o.settingsName + ".toml", o.settings);
  // Parents are made per entry, so these files work with `bare` too: "extender/upgrades/.upgraded"
  // creates extender/upgrades first.
  for (const auto& [rel, content] : o.files) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    WriteFile(root_ + "/" + rel, content);
  }
  // the mount point must exist on the host side; it stays empty there
  ::mkdir("/opt", 0755);
  ::mkdir("/opt/orvane", 0755);
  // With the propagation kept, the root mount is made private first, so that
  // the bind mount below never reaches this process's namespace.
  std::string cmd = std::string(o.keepPropagation ? "mount --make-private / && " : "") + "mount --bind '" + root_ +
                    "' /opt/orvane && ";
  // The bind happens inside the new namespace, so the host's own resolv.conf stays in effect for
  // everyone else.
  if (o.privateResolver) {
    resolvDir_ = std::make_unique<TempDir>();
    const std::string resolv = resolvDir_->file("resolv.conf");
    WriteFile(resolv, "nameserver 127.0.0.254\noptions timeout:1 attempts:1\n");
    cmd += "mount --bind '" + resolv + "' /etc/resolv.conf && ";
  }
  cmd += "exec '" + o.binary + "'";
  for (const auto& a : o.args) cmd += " '" + a + "'";
  // The redirection belongs to the exec alone: errors of the mount commands before it still arrive
  // in Output().
  if (!o.stderrFile.empty()) cmd += " 2>'" + o.stderrFile + "'";
  proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"unshare", "--mount", "--propagation", o.keepPropagation ? "unchanged" : "private", "sh",
                               "-c", cmd},
      o.env, true);
}

AgentProcess::~AgentProcess() { proc_->Kill(); }

std::string AgentProcess::ExtenderBinary() { return BinaryDir() + "/tools/orvane-extender/orvane-extender"; }
std::string AgentProcess::CarrierBinary() { return BinaryDir() + "/tools/orvane-extender/orvane-carrier"; }

std::string TomlString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Example: a"b\c becomes "a\"b\\c", outer quotes included.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace orv::testsupport
