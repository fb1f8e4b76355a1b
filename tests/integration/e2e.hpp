// End-to-end fixture: the real agent program against the simulated server
// over TLS on loopback.
#pragma once

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "server-sim/serversim.hpp"
#include "testsupport.hpp"

namespace orv::e2e {

namespace sim = serversim;

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = sim::Server::Start({});
    // A failed start returns here with server still null; GoogleTest then skips the test body, so
    // Settings never dereferences it.
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    sim::RegistrationPolicy p;
    // Must match the client ID and secret written out by Settings.
    p.clientID = "agent-e2e";
    p.clientSecret = "e2e-secret";
    server->SetRegistrationPolicy(p);
  }

  // A settings file for the Extender connected to the sim's extender-service
  // (per-service style), with `extra` appended.
  std::string Settings(const std::string& extra = "") const {
    using testsupport::TomlString;
    return "extender_name = \"E2E-GW\"\n"
           "auth_credentials_client_id = \"agent-e2e\"\n"
           "auth_credentials_client_secret = \"e2e-secret\"\n"
           "API_CA_CRT = " +
           TomlString(server->Pki().caCertPEM) + "\n" + "orvane_public_endpoint = " + TomlString(server->PublicURL()) +
           "\n" +
           "orvane_extender_service_enabled = true\n"
           "orvane_instance_extender_service_endpoint = " +
           TomlString(server->BaseURL("extender-service")) + "\n" +
           "allow_connect_to_loopback = true\n"
           "allow_connect_to_local_addresses = true\n"
           "certificate_subject_alt_names = \"127.0.0.1, e2e.local\"\n"
           "retry_interval = 2\n"
           "status_reporting_interval_sec = 0\n"
           "shared.send_regular_events_to_stdout = true\n" +
           extra;
  }

  testsupport::AgentOptions Options(const std::string& extra = "") const {
    testsupport::AgentOptions o;
    o.binary = testsupport::AgentProcess::ExtenderBinary();
    o.settings = Settings(extra);
    return o;
  }

  std::unique_ptr<sim::Server> server;
};

}  // namespace orv::e2e
