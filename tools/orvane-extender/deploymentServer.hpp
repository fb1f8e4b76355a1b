// The host-deployment relay (Extender): a local HTTPS listener that forwards a
// fixed set of API calls to the server's public endpoint with the agent's
// credentials in a header of its own.
#pragma once

#include <chrono>
#include <string>

#include "https/https.hpp"
#include "netx/http.hpp"

namespace orv::agent {

struct DeployServerParams {
  std::string ListenAddress, CertFile, KeyFile, APIEndPoint, APITrustAnchor, ClientID, ClientSecret;
  // Bounds the relay adds: bodies held in memory and the forwarded call's time.
  size_t MaxBodySize = 16u << 20;
  std::chrono::seconds RequestTimeout{120};
  // What one client of the listener may take.
  netx::HttpServerLimits Limits;
  // The listener's TLS and client-certificate policy.
  https::ListenerSettings Listener;
  // The forwarded calls do not verify the server's certificate.
  bool TLSInsecure = false;
};

// The listener's limits from the settings ("host_deployment_max_connections",
// "host_deployment_max_connections_per_client" (a quarter of the first by
// default), "host_deployment_max_header_bytes", "host_deployment_body_timeout_sec",
// "host_deployment_write_timeout_sec", "host_deployment_idle_timeout_sec").
netx::HttpServerLimits deploymentLimits(size_t maxBody);

// Reads the settings, waits for the certificate files and starts serving in
// the background; an invalid listen address or the end of serving ends the
// process with status 1.
void listenHostDeploymentRequests(const std::string& certFile, const std::string& keyFile);

// Routes and forwards one request (the router included).
awaitable<netx::HttpServerResponse> routeDeploymentRequest(const DeployServerParams& p, netx::HttpServerRequest& req);

// "Basic " + base64("id:secret").
std::string getExtenderAuthorization(const DeployServerParams& p);
// The debug dump of a request (values of credential headers hidden, no body).
std::string formatRequest(const std::string& method, const std::string& url, const std::string& proto,
                          const std::string& host, const netx::HeaderList& headers);

}  // namespace orv::agent
