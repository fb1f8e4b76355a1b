// The HTTP getter of the certificate validity check (CA list and CRLs).
#pragma once

#include <chrono>
#include <string>

#include "extenderutil/cert.hpp"

namespace orv::extenderutil {

// A getter doing a plain GET: no proxy, TLS 1.2 at least, the certificates
// of `trustAnchorPEM` (only those; none means nothing is trusted) as roots,
// verification off when `insecure`, `timeout` for the whole request
// (redirects included, at most 10). A response that arrives is returned
// whatever its status, with HttpGetResult::bodyError set when its body could
// not be read whole.
HttpGetter NewHttpGetter(const std::string& trustAnchorPEM, bool insecure, std::chrono::seconds timeout);

// Installs NewHttpGetter as the process's getter factory
// (CertContext::SetHttpGetterFactory).
void InstallHttpGetterFactory();

}  // namespace orv::extenderutil
