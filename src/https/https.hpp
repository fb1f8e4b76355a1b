// The TLS listener of the deployment relay, with its client-certificate
// policy and its stop at certificate expiry, and the agent's outgoing HTTPS
// client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "misc/error.hpp"
#include "misc/mutex.hpp"
#include "netx/http.hpp"
#include "platform/asio.hpp"

namespace orv::tlsconfig {
struct ClientSettings;
}  // namespace orv::tlsconfig

namespace orv::https {

// The listener's TLS and client-certificate settings, as the program read
// them.
struct ListenerSettings {
  std::string minVersion;                 // "tls.minVersion": exactly "1.3" raises the minimum from TLS 1.2
  std::vector<std::string> cipherSuites;  // "tls.cipherSuites": names; none known: the default suites
  bool clientCertAuthRequired = false;    // "restapi.client_cert_auth_required"
  std::string clientTrustAnchorsFile;     // "restapi.client_trust_anchors_file"
  std::string clientCertSubjectName;      // "restapi.client_cert_subject_name"
};

// Serves `handler` over TLS on `listenAddress` with the certificate and
// PKCS #8 key of the two PEM files, with the TLS and client-certificate
// policy of `settings`, until serving ends, and returns why; it never returns
// an empty error. All configuration and file errors are returned before
// anything listens. When the certificate's not-after time
// comes while serving, the server is shut down gracefully (running requests
// finish) and the result is "certificate '<file>' has expired <time>, https
// server closed". Times are written "2006-01-02 15:04:05 +0000 UTC".
// Failed handshakes are written with misc::StdLog as
// "http: TLS handshake error from <addr>: <cause>". `limits` bounds what a
// client may take (the handshake and request head 10 s by default, the body,
// the answer's write, kept-alive idle time, open connections, head and body
// sizes). `listening`, when given, is called once the address is bound and
// connections are taken.
awaitable<Error> ListenAndServeTLS(std::string listenAddress, std::string certFile, std::string keyFile,
                                   ListenerSettings settings, netx::HttpHandler handler,
                                   netx::HttpServerLimits limits = {}, std::function<void()> listening = {});

// How an HttpsClient connects: TLS settings and the number of requests that
// may run at the same time to one scheme://host:port (0: no limit). Every
// request opens its own connection, so this bounds connections per host.
// There is never a proxy. Server names are looked up in `lookupLane`.
struct ClientTransport {
  netx::SslContextPtr tls;
  int64_t maxConnsPerHost = 0;
  netx::LookupLane lookupLane = netx::LookupLane::Dial;
};

// An HTTP client with an overall time limit per request (redirects and the
// wait for a free per-host slot included). Redirects are followed without a
// count limit, each logged at DEBUG. Safe to use from several tasks at once.
class HttpsClient {
 public:
  HttpsClient(ClientTransport transport, std::chrono::nanoseconds timeout);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // One request; errors read like `Get "https://h/p": <cause>`.
  awaitable<Result<netx::HttpResponse>> Do(std::string method, std::string url, netx::HeaderList headers = {},
                                           std::string body = {});

  // Gives the client a new transport of its own; requests already running
  // keep the old one.
  void SetTransport(ClientTransport transport);
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  struct Transport;
  std::shared_ptr<const Transport> transport() const;

  const std::chrono::nanoseconds timeout_;
  mutable misc::Mutex m_;
  std::shared_ptr<const Transport> transport_ GUARDED_BY(m_);
};

// The agent's HTTPS client: TLS configuration from tlsconfig::Get(settings),
// at most settings.maxConnsPerHost requests per host at a time, 60 s per
// request. On a settings error it logs the error's text at ERROR and returns
// nullptr.
std::shared_ptr<HttpsClient> NewHttpsClient(const tlsconfig::ClientSettings& settings);

// The time text used in the listener's expiry errors (UTC):
// "2006-01-02 15:04:05 +0000 UTC".
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace orv::https
