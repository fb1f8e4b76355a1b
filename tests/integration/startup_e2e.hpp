// End-to-end fixture for the start-up tests: settings files put together
// from parts (common keys, service switches in either style), and an agent
// directory enrolled once with `-register` for tests that start from a
// stored certificate.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace orv::e2e {

// Marks every descriptor of this process close-on-exec. The test's sockets
// (the sim's listener and connections, which Asio opens without the flag)
// must not live on in the agent started next: a listener the sim has closed
// would still queue connections, and a connection the sim has dropped would
// not end.
inline void MarkDescriptorsCloseOnExec() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    if (fd > 2) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  }
}

// Reads the output of an agent that ends (or has ended) to its end, and
// returns the exit status, or -1 when it does not end within `timeout`.
inline int Finish(testsupport::AgentProcess& a, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline &&
         a.Process().ReadLine(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {}
  return a.Wait(std::chrono::seconds(2));
}

// Reads what a running agent has written so far (lines already in the pipe).
inline const std::string& ReadAvailable(testsupport::AgentProcess& a) {
  while (a.Process().ReadLine(std::chrono::milliseconds(200))) {}
  return a.Output();
}

class StartupE2E : public AgentE2E {
 protected:
  // The keys every run needs, without any service switch.
  std::string Common(const std::string& name = "E2E-GW", int statusInterval = 0) const {
    using testsupport::TomlString;
    return "extender_name = " + TomlString(name) + "\n" +
           "auth_credentials_client_id = \"agent-e2e\"\n"
           "auth_credentials_client_secret = \"e2e-secret\"\n"
           "API_CA_CRT = " +
           TomlString(server->Pki().caCertPEM) + "\n" + "orvane_public_endpoint = " + TomlString(server->PublicURL()) +
           "\n" +
           "allow_connect_to_loopback = true\n"
           "certificate_subject_alt_names = \"127.0.0.1, e2e.local\"\n"
           "retry_interval = 2\n"
           "status_reporting_interval_sec = " +
           std::to_string(statusInterval) + "\n" + "shared.send_regular_events_to_stdout = true\n";
  }

  // The enable switch and endpoint of one service in the per-service style
  // ("ssh-mitm" → orvane_ssh_mitm_enabled, orvane_instance_ssh_mitm_endpoint).
  std::string Service(const std::string& service) const {
    std::string key = service;
    for (char& c : key) {
      if (c == '-') c = '_';
    }
    return "orvane_" + key + "_enabled = true\n" + "orvane_instance_" + key +
           "_endpoint = " + testsupport::TomlString(server->BaseURL(service)) + "\n";
  }

  // The endpoint-list style.
  static std::string Endpoints(const std::vector<std::string>& urls) {
    std::string s = "orvane_instance_endpoints = [";
    for (size_t i = 0; i < urls.size(); ++i) s += (i ? ", " : "") + testsupport::TomlString(urls[i]);
    return s + "]\n";
  }

  // The options of an agent run; to be started right away (see
  // MarkDescriptorsCloseOnExec).
  testsupport::AgentOptions Opts(const std::string& settings, std::vector<std::string> args = {"-run"},
                                 const std::string& root = "") const {
    MarkDescriptorsCloseOnExec();
    testsupport::AgentOptions o;
    o.binary = testsupport::AgentProcess::ExtenderBinary();
    o.settings = settings;
    o.args = std::move(args);
    o.root = root;
    return o;
  }

  // A directory (used as /opt/orvane) holding a certificate for `name` issued
  // by this test's sim, made by one `-register` run. Its sessions have ended
  // when this returns.
  std::string Enrolled(const std::string& name = "E2E-GW") {
    roots_.push_back(std::make_unique<testsupport::TempDir>());
    const std::string root = roots_.back()->path();
    testsupport::AgentProcess a(Opts(Common(name) + Service("extender-service"), {"-register"}, root));
    const int rc = Finish(a);
    EXPECT_EQ(rc, 0) << a.Output();
    for (const auto& s : server->Sessions(false)) s->WaitClosedBlocking(std::chrono::seconds(5));
    return root;
  }

 private:
  std::vector<std::unique_ptr<testsupport::TempDir>> roots_;
};

}  // namespace orv::e2e
