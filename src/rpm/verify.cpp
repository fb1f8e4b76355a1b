/*
 * Runs the host's rpm program on the package's path and turns its output and exit status into one
 * Error; the file on disk is what gets checked, not the bytes held by the reader.
 */
#include <chrono>

#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/process.hpp"
#include "rpm/reader.hpp"

namespace orv::rpm {

Error VerifyDigestsAndSignature(const RpmReader& reader) {
  logging::Infof("Verifying rpm package integrity");
  logging::Debugf("Using rpm --checksig for verification");
  misc::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(5);
  const misc::ProcessResult res = misc::RunProcess({"rpm", "-v", "--checksig", reader.Path()}, opts);
  logging::HalcorTrace(3, "Stdout: %s", res.stdout_text);
  logging::HalcorTrace(3, "Stderr: %s", res.stderr_text);
  // Tested before the exit status, so output on standard error fails the check even when rpm exits
  // with 0.
  if (!res.stderr_text.empty()) {
    logging::Errorf(res.stderr_text);
    return Errorf("Failed to verify file %s", misc::BaseName(reader.Path()));
  }
  if (res.error && res.exit_code == -1) {
    // not started, or ended by a signal or the time limit
    logging::Errorf(res.error);
  }
  logging::Debugf("Exit code: %d", res.exit_code);
  if (res.exit_code != 0 || res.error) return Errorf("Signature check failed");
  logging::Infof("No errors found");
  return Error();
}

}  // namespace orv::rpm
