// Process-wide state of the agent program.
#pragma once

#include <string>

#include "misc/error.hpp"

namespace orv::agent {

// Set once the first server connection has been established; never cleared.
void SetConnectionEstablished();
bool IsConnectionEstablished();

// Readiness for the service manager (Type=notify). READY=1, with the status
// "Registered: <service>", goes out once the agent is fully started: a
// control session of `service` has registered and stored the certificate
// issued in its registration (SetSessionStarted), and, when the deployment
// relay was expected (ExpectDeploymentRelay, before any session starts), the
// relay listens (SetDeploymentRelayListening).
void ExpectDeploymentRelay();
void SetSessionStarted(const std::string& service);
void SetDeploymentRelayListening();

// The start-up sequence: returns an error, or never returns.
bool checkIfHTTPSCertificatesExist(const std::string& certPath, const std::string& keyPath);
Error startServer(bool registerOnly);

// The program's entry (command line, settings, watchdog, restart loop).
int Main(int argc, char** argv);

}  // namespace orv::agent
