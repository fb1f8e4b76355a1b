// The connectivity check run once at start-up, before any connection to the
// server is made: the service's status URL must answer with a 2xx status.
#pragma once

#include <chrono>
#include <string>

#include "misc/error.hpp"
#include "platform/asio.hpp"

namespace orv::extenderutil {

struct ServerStatusParams {
  std::string URL;
  std::string TrustAnchorCertificate;   // PEM; its certificates are the only roots
  bool TLSInsecure = false;             // do not verify the server's certificate
  std::chrono::nanoseconds Timeout{0};  // per request; not positive: 10 s
  unsigned Retries = 0;                 // attempts that may get a non-2xx answer
};

// GETs params.URL (no proxy, TLS 1.2 at least) up to params.Retries times,
// pausing 1, 2, 4, 8, 16, 16, ... seconds (through the clock seam) after each
// non-2xx answer. A transport error ends the check at once. Returns no error
// once an answer is 2xx.
awaitable<Error> ServerStatusAsync(ServerStatusParams params);

// The same for the start-up code on a plain thread: runs the check on the
// process runtime and waits for it. Must not be called on an I/O thread.
Error ServerStatus(const ServerStatusParams& params);

}  // namespace orv::extenderutil
