// The scrape endpoint and the health endpoints, over plain HTTP:
//   GET /metrics  the registry in the Prometheus text format (HEAD too);
//   GET /live     200 while every I/O thread of the runtime runs what is
//                 posted to it, 503 when one does not within the bound;
//   GET /ready    200 or 503 as the program's readiness check says.
// The health endpoints answer a small JSON body and only GET (405
// otherwise); any other path is 404.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/metrics.hpp"
#include "misc/error.hpp"
#include "netx/http.hpp"
#include "platform/asio.hpp"

namespace orv::metrics {

// The listen address of a `metrics.listen_address` value: "host:port" as it
// is, a port alone ("9464" or ":9464") on the loopback address 127.0.0.1.
// The port is a decimal number up to 65535.
Result<std::string> ListenAddress(std::string_view value);

// A health check's verdict: 200 when ok, else 503, with a JSON body.
struct HealthAnswer {
  bool ok = false;
  std::string body;
};

struct HealthChecks {
  // /ready; unset: the path is 404.
  std::function<HealthAnswer()> ready;
  // How long /live waits for the I/O threads.
  std::chrono::milliseconds liveBound{2000};
};

// /live: posts a task to every I/O context of the runtime and waits up to
// `bound` for all of them to run it. Body: {"live": bool, "io_threads": n,
// "answered": n}.
awaitable<HealthAnswer> Liveness(std::chrono::milliseconds bound);

// The answer to one request for /metrics, and the 404 and 405 answers.
netx::HttpServerResponse Answer(const Registry& reg, const netx::HttpServerRequest& req);
// The answer to any request, health endpoints included.
awaitable<netx::HttpServerResponse> Respond(const Registry& reg, const HealthChecks& health,
                                            const netx::HttpServerRequest& req);

// Listens on the address and serves on the I/O runtime until the process
// ends; returns the server (its Port() is the one bound). `reg` and the
// checks must live as long as the process.
Result<std::shared_ptr<netx::HttpServer>> Serve(const std::string& address, const Registry& reg,
                                                HealthChecks health = {});

}  // namespace orv::metrics
