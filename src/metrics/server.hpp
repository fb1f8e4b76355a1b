// The scrape endpoint: GET /metrics over plain HTTP, answered with the
// registry in the Prometheus text format; any other path is 404.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"
#include "misc/error.hpp"
#include "netx/http.hpp"

namespace orv::metrics {

// The listen address of a `metrics.listen_address` value: "host:port" as it
// is, a port alone ("9464" or ":9464") on the loopback address 127.0.0.1.
// The port is a decimal number up to 65535.
Result<std::string> ListenAddress(std::string_view value);

// The answer to one request.
netx::HttpServerResponse Answer(const Registry& reg, const netx::HttpServerRequest& req);

// Listens on the address and serves on the I/O runtime until the process
// ends; returns the server (its Port() is the one bound).
Result<std::shared_ptr<netx::HttpServer>> Serve(const std::string& address, const Registry& reg);

}  // namespace orv::metrics
