// The HA instance resolver of one server service: probes the service's
// status URL on fresh connections without a cookie to learn which instances
// (application ids) answer behind the load balancer and which stickiness
// cookie leads to each, and re-checks one instance by its cookie.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "extenderutil/resolver.hpp"
#include "https/https.hpp"
#include "misc/error.hpp"
#include "netx/cookie.hpp"
#include "platform/asio.hpp"

namespace orv::haresolver {

struct Params {
  std::string APIEndPoint;                // status URL of the service
  std::string TrustAnchorCertificate;     // PEM of the CAs of the server's certificate
  bool TLSInsecure = false;               // do not verify the server's certificate
  std::vector<std::string> KnownCookies;  // names of the load balancer's cookies
  int MaxInstances = 0;                   // probes per resolve
};

// The JSON body of a status answer ("version", "status", "status_message",
// "status_details", "app_id"; other keys are ignored).
struct Data {
  std::string Version;
  std::string Status;
  std::string StatusMessage;
  std::vector<std::map<std::string, std::string>> StatusDetails;
  std::string AppID;
};
// Decodes a status body; null reads as an empty Data.
Result<Data> DecodeData(std::string_view body);

class HAResolver final : public extenderutil::InstanceResolver {
 public:
  HAResolver(Params params, std::shared_ptr<https::HttpsClient> client);

  // Exactly params.MaxInstances probes; the instance map (application id →
  // cookie, absent for an instance that answered without a known cookie).
  // Fails as a whole only when the request cannot be built or when
  // conflicting instances are found ("Resolve found conflicting HA
  // instances").
  awaitable<Result<extenderutil::InstanceMap>> ResolveHAInstances() override;

  // The cookie to use from now on for the instance `appID`, with the value a
  // Set-Cookie of the same name gave (the last one wins), or
  // extenderutil::ErrMismatchingAppID() when another instance answered. An
  // absent cookie is returned as it is, without a request.
  awaitable<Result<std::optional<netx::Cookie>>> VerifyHAInstance(std::string appID,
                                                                  std::optional<netx::Cookie> cookie) override;

 private:
  struct Answer {
    std::vector<netx::Cookie> cookies;  // of the Set-Cookie headers, in order
    std::string appID;
  };
  awaitable<Result<Answer>> getResponse(netx::HeaderList headers);

  Params params_;
  std::shared_ptr<https::HttpsClient> httpsClient_;
  std::set<std::string> knownLBCookies_;
};

// Checks the parameters and builds the resolver. Errors: "No known load
// balancer cookies specified", a URL parse error, "Invalid APIEndPoint url
// '%s'" (scheme neither https nor http), "Invalid TrustAnchorCertificate: not
// in pem format", "Invalid TrustAnchorCertificate: %v", and "Failed to create
// HTTPS client" when the agent's HTTPS client (made with `tls`) cannot be
// built (its own error is logged). The resolver's client has a transport of
// its own: no proxy, TLS 1.2 at least, only the certificates of
// TrustAnchorCertificate as roots, verification off exactly when
// tls.insecure.
Result<std::shared_ptr<HAResolver>> NewHAResolver(std::string APIEndPoint, std::string TrustAnchorCertificate,
                                                  const tlsconfig::ClientSettings& tls,
                                                  std::vector<std::string> KnownCookies, int MaxInstances);

}  // namespace orv::haresolver
