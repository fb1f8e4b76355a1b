// -diagnose: the settings read as -run reads them, then, for each service the
// agent would keep connected, the way to it checked step by step (name
// resolution, proxy, TCP, TLS, the WebSocket upgrade of the control
// endpoint, the status URL, the clock), and the agent's own certificate.
// Nothing is registered: no credentials are sent. With -bundle, a support
// bundle (bundle.hpp) is written as well.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace orv::agent {

enum class Verdict { Pass, Warn, Fail, Skip };

struct StepResult {
  std::string scope;  // "agent", or the service's name
  std::string step;   // "TLS"
  Verdict verdict = Verdict::Pass;
  std::chrono::milliseconds took{0};
  std::string detail;
};

// "extender-service  TLS          PASS     12 ms  TLSv1.3 ..."
std::string StepLine(const StepResult& r);

struct DiagnoseLimits {
  std::chrono::milliseconds step{5000};  // each step
  std::chrono::milliseconds run{60000};  // the whole run; steps after it are skipped
};

// -diagnose for the settings file at `settingsFile` (`settingsError`: why the
// file named on the command line was refused, if it was). Prints the report
// on standard output, writes the bundle to `bundleFile` when that is not
// empty, and returns the exit status: 0 when no step failed, else 1.
int RunDiagnose(const std::string& settingsFile, const std::string& settingsError, bool carrier,
                const std::string& bundleFile, DiagnoseLimits limits = {});

}  // namespace orv::agent
