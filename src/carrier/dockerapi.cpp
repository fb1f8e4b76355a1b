/*
 * Asks the docker engine over a Unix socket which images its running containers use.
 * GetDockerImagesInUse takes the shared client, learns the API version from it and fetches the
 * container list under that version; a failure is logged at debug level and ends in an empty list.
 * The client is kept between calls together with the negotiated version, while each request opens
 * a connection of its own. One mutex guards the client pointer, the other the negotiated version.
 */
#include "carrier/dockerapi.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "carrier/replies.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"

namespace orv::carrier {

namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// The highest API version this client speaks; a lower one of the engine wins.
constexpr const char* kClientAPIVersion = "1.43";
constexpr std::chrono::seconds kCallLimit{10};

struct DockerClient {
  std::string socketPath;
  std::string fixedVersion;  // from DOCKER_API_VERSION: no negotiation
  misc::Mutex m;
  std::string negotiated GUARDED_BY(m);

  // A reply with an error status still counts as success here; only connect, write, read and
  // time-limit failures become errors. A caller that cares about the status must check it.
  awaitable<Result<http::response<http::string_body>>> get(std::string target) {
    auto call = [&]() -> awaitable<Result<http::response<http::string_body>>> {
      asio::local::stream_protocol::socket sock(co_await asio::this_coro::executor);
      auto [cec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(socketPath), use_nothrow);
      if (cec) co_return Errorf("Cannot connect to the Docker daemon at unix://%s: %s", socketPath, cec.message());
      http::request<http::empty_body> req(http::verb::get, target, 11);
      req.set(http::field::host, "docker");
      req.set(http::field::user_agent, "orvane-carrier");
      auto [wec, wn] = co_await http::async_write(sock, req, use_nothrow);
      if (wec) co_return Errorf("docker API request %s: %s", target, wec.message());
      boost::beast::flat_buffer buf;
      http::response_parser<http::string_body> parser;
      parser.body_limit(16u << 20);
      auto [rec, rn] = co_await http::async_read(sock, buf, parser, use_nothrow);
      if (rec) co_return Errorf("docker API reply to %s: %s", target, rec.message());
      co_return parser.release();
    };
    asio::steady_timer limit(co_await asio::this_coro::executor, kCallLimit);
    // The request races the timer: index 0 carries its outcome, index 1 means ten seconds passed
    // first and the request was cancelled. The limit covers connect, write and read together.
    auto r = co_await (call() || limit.async_wait(asio::use_awaitable));
    if (r.index() == 1) co_return Errorf("docker API request %s: timed out", target);
    co_return std::move(std::get<0>(r));
  }

  awaitable<std::string> apiVersion() {
    if (!fixedVersion.empty()) co_return fixedVersion;
    {
      // The lock is dropped before the ping is awaited, so it is not held across a suspension. Two
      // early callers may therefore both ping, and each stores its answer.
      misc::MutexLock lk(m);
      if (!negotiated.empty()) co_return negotiated;
    }
    std::string v = kClientAPIVersion;
    auto ping = co_await get("/_ping");
    // A failed ping is not remembered: this call goes on with 1.43 and the next one asks again.
    if (ping) {
      v = NegotiateAPIVersion((*ping)["Api-Version"], kClientAPIVersion);
      misc::MutexLock lk(m);
      negotiated = v;
    }
    co_return v;
  }
};

misc::Mutex gClientM;
std::shared_ptr<DockerClient> gClient GUARDED_BY(gClientM);

Result<std::shared_ptr<DockerClient>> getDockerClient() {
  misc::MutexLock lk(gClientM);
  if (gClient) return gClient;
  const char* host = std::getenv("DOCKER_HOST");
  std::string h = host && *host ? host : "unix:///var/run/docker.sock";
  if (h.rfind("unix://", 0) != 0) return Errorf("unsupported DOCKER_HOST %s: only unix:// sockets are served", h);
  auto c = std::make_shared<DockerClient>();
  c->socketPath = h.substr(7);
  if (const char* v = std::getenv("DOCKER_API_VERSION")) c->fixedVersion = v;
  gClient = c;
  return c;
}

}  // namespace

awaitable<std::vector<std::string>> GetDockerImagesInUse() {
  // This copy of the shared pointer keeps the client alive across the awaits even if the process's
  // own pointer is reset meanwhile.
  auto client = getDockerClient();
  if (!client) {
    logging::Debugf("Failed to create docker client: %v", client.error());
    co_return std::vector<std::string>{};
  }
  const std::string v = co_await (*client)->apiVersion();
  auto res = co_await (*client)->get("/v" + v + "/containers/json");
  Error err = res.error();
  if (!err && res->result() != http::status::ok) {
    err = Errorf("Error response from daemon: %s", res->body());
  }
  Result<std::vector<std::string>> images = err;
  if (!err) images = ImagesFromContainerList(res->body());
  if (!images) {
    logging::Debugf("Failed to get docker containers: %v", images.error());
    co_return std::vector<std::string>{};
  }
  co_return std::move(*images);
}

void ResetDockerClientForTesting() {
  misc::MutexLock lk(gClientM);
  gClient.reset();
}

}  // namespace orv::carrier
