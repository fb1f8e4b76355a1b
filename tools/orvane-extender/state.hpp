// Process-wide state of the agent program.
#pragma once

#include <string>

#include "misc/error.hpp"

namespace orv::agent {

// Set once the first server connection has been established; never cleared.
void SetConnectionEstablished();
bool IsConnectionEstablished();

// The start-up sequence: returns an error, or never returns.
bool checkIfHTTPSCertificatesExist(const std::string& certPath, const std::string& keyPath);
Error startServer(bool registerOnly);

// The program's entry (command line, settings, watchdog, restart loop).
int Main(int argc, char** argv);

}  // namespace orv::agent
