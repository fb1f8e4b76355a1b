// Internals shared by the server-sim sources: the server state, waiting for
// conditions from coroutines and threads, and closing a WebSocket with a code.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "extenderutil/transport.hpp"
#include "netx/tls.hpp"
#include "netx/ws.hpp"
#include "platform/runtime.hpp"
#include "server-sim/serversim.hpp"

namespace orv::serversim {

using Strand = wstransport::Strand;

// `op`'s result, or nothing when it takes longer than `d` (it is then
// cancelled).
template <class T>
awaitable<std::optional<T>> Within(awaitable<T> op, std::chrono::nanoseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || t.async_wait(use_nothrow));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}
using tcp = asio::ip::tcp;

// Wakes the coroutines and threads that wait for a condition guarded by one
// std::mutex. Add and NotifyAll are called with that mutex held.
class Waiters {
 public:
  using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::shared_ptr<Chan> Add(const asio::any_io_executor& ex) {
    auto c = std::make_shared<Chan>(ex, 1);
    chans_.push_back(c);
    return c;
  }
  void NotifyAll() {
    for (auto& c : chans_) c->try_send(boost::system::error_code());
    chans_.clear();
    cv.notify_all();
  }
  std::condition_variable cv;

 private:
  std::vector<std::shared_ptr<Chan>> chans_;
};

// Waits until pred() (evaluated with `mu` held) is true or `timeout` passes;
// returns the last value of pred().
template <class Pred>
awaitable<bool> WaitUntil(std::mutex& mu, Waiters& w, Pred pred, Millis timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::shared_ptr<Waiters::Chan> ch;
    {
      std::lock_guard lk(mu);
      if (pred()) co_return true;
      if (std::chrono::steady_clock::now() >= deadline) co_return false;
      ch = w.Add(ex);
    }
    asio::steady_timer t(ex, deadline);
    co_await (ch->async_receive(use_nothrow) || t.async_wait(use_nothrow));
  }
}

template <class Pred>
bool WaitUntilBlocking(std::mutex& mu, Waiters& w, Pred pred, Millis timeout) {
  std::unique_lock lk(mu);
  return w.cv.wait_for(lk, timeout, pred);
}

// Runs `aw` on the runtime and waits for its result (not from an I/O thread).
template <class T>
T Block(awaitable<T> aw) {
  return asio::co_spawn(platform::IoExecutor(), std::move(aw), asio::use_future).get();
}

// Accepts connections on `acceptor` (whose executor the caller runs on), each
// with a strand of its own and TCP_NODELAY set, and hands them to `serve`.
// Returns once the acceptor is closed or `stopped()` is true; any other accept
// error (out of file descriptors, ...) is logged as "<what>: <error>" and the
// accept retried 50 ms later.
awaitable<void> AcceptLoop(tcp::acceptor& acceptor, std::string what, std::function<bool()> stopped,
                           std::function<void(tcp::socket, Strand)> serve);

// Closes a WebSocket on its transport's strand: code 0 with the transport's
// own close, 1006 by dropping the TCP connection, else with a close frame
// carrying `code` (waiting at most one second for the peer's close).
// `closing` is a strand-only flag that makes the close happen once.
awaitable<void> CloseWebSocket(std::shared_ptr<extenderutil::ExtenderTransport> trans, netx::WsStream* raw,
                               bool* closing, int code);

struct PendingDial {
  std::string id;
  int sessionID = 0;
  std::string service;
  bool replied = false;
  int replyType = -1;
  std::string status;
  bool fileTransfer = false;
  Error err;  // a bad reply or the end of the session
  std::shared_ptr<DataConn> conn;
  Waiters waiters;
};

// A transfer WebSocket the agent is expected to open, by key
// ("fileupload/<ID>/<UploadID>" or "filedownload/<ID>/<DownloadID>").
struct PendingTransfer {
  std::shared_ptr<extenderutil::ExtenderTransport> trans;
  netx::WsStream* raw = nullptr;
  bool closing = false;  // strand only
  Waiters waiters;
};

// A session's automatic fetching of announced files (transfer.cpp).
struct TransferState {
  mutable std::mutex mu;
  Waiters waiters;
  bool autoFetch = false;
  std::string saveDir;
  int next = 0;
  std::vector<std::optional<FileDownloadResult>> downloads;  // nullopt: still running
};

struct AgentSession::Init {
  std::weak_ptr<ServerImpl> server;
  int id = 0;
  std::string service, instance, cookie, setCookie, issuedCert, remoteAddr;
  extender_protocol::RegistrationRequest_v4 reg;
  std::shared_ptr<extenderutil::ExtenderTransport> trans;
  netx::WsStream* raw = nullptr;
};

struct DataConn::Init {
  std::string id, service, cookie;
  extender_protocol::TargetRegistrationRequest reg;
  std::shared_ptr<extenderutil::ExtenderTransport> trans;
  netx::WsStream* raw = nullptr;
};

// An answer to a plain HTTPS request.
struct Answer {
  int status = 200;
  netx::HttpHeaders headers;
  std::string body;
};

struct ServerImpl : std::enable_shared_from_this<ServerImpl> {
  Options opts;
  netx::SslContextPtr tls;
  Strand acceptStrand;
  tcp::acceptor acceptor;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable Waiters waiters;  // sessions and registrations
  bool stopped = false;
  RegistrationPolicy regPolicy;
  std::deque<RegistrationPolicy> regQueue;
  TargetRegistrationPolicy targetPolicy;
  KioskPolicy kiosk;
  std::vector<std::string> kioskQuestions;
  LoadBalancer lb;
  std::vector<std::vector<std::string>> refreshed;  // per instance: further accepted cookie values
  size_t statusTurn = 0, upgradeTurn = 0;
  int refreshCounter = 0;
  int failStatus = 0, failCount = 0;
  std::chrono::seconds clockOffset{0};  // of the Date header
  std::vector<std::shared_ptr<AgentSession>> sessions;
  int nextSessionID = 1;
  uint64_t nextDialID = 1;
  std::vector<RegistrationRecord> registrations;
  int orphans = 0;
  int tlsHandshakes = 0;        // connections past their TLS handshake
  int endedWithoutRequest = 0;  // of those, ended before sending a request
  std::map<std::string, std::shared_ptr<PendingDial>> pending;
  std::map<std::string, int> counts;
  struct Served {
    std::string body, type;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::map<std::string, Served> served;
  std::vector<std::pair<std::string, std::string>> listedCAs;  // id, PEM
  std::vector<std::string> revoked;
  std::vector<IssuedCert> issued;
  std::vector<std::weak_ptr<DataConn>> dataConns;
  // connections held without an answer (policy), closed at stop
  std::vector<std::weak_ptr<extenderutil::ExtenderTransport>> held;
  std::vector<std::function<void()>> onStop;
  std::map<std::string, std::shared_ptr<PendingTransfer>> transfers;
  std::vector<std::weak_ptr<extenderutil::ExtenderTransport>> transferConns;

  explicit ServerImpl(Strand s) : acceptStrand(s), acceptor(s) {}

  awaitable<void> acceptLoop();
  awaitable<void> handleConn(tcp::socket sock, Strand strand);
  awaitable<void> serveControl(netx::WsStreamPtr ws, Strand strand, std::string service, std::string remote,
                               std::string cookie, std::string instance, std::string setCookie);
  awaitable<void> serveData(netx::WsStreamPtr ws, Strand strand, std::string service, std::string id,
                            std::string remote, std::string cookie);
  // A transfer WebSocket: handed to the transfer waiting for `key`.
  awaitable<void> serveTransfer(netx::WsStreamPtr ws, Strand strand, std::string key, std::string remote);
  // Holds `t` without answering until the peer or stop() ends it.
  awaitable<void> hold(std::shared_ptr<extenderutil::ExtenderTransport> t);
  Answer answerHttp(const netx::HttpRequest& req, const std::string& path);
  void stop();

  // Load balancer, with `mu` held: the instance a Cookie header names, or the
  // next one in turn (`known` tells which).
  size_t pickInstanceLocked(const std::string& cookieHeader, bool& known, size_t& turn);
  std::string cookieValueLocked(size_t idx) const;
  // With `mu` held: pickInstanceLocked, and the value of the balancer's cookie
  // to set, if any: the instance's own value for a client that named no known
  // instance and, with `refresh`, a new value for one that did ("-r<n>"
  // appended; accepted from then on).
  struct Pick {
    size_t idx = 0;
    std::optional<std::string> setCookieValue;
  };
  Pick pickLocked(const std::string& cookieHeader, size_t& turn, bool refresh);

  std::string newDialID();
  void completeDial(const std::string& id, int replyType, std::string status, bool fileTransfer, Error err);
};

// Hands a plain HTTPS request to the RequestCapture of the server listening
// on `port`, if there is one (capture.cpp).
void CaptureRequest(uint16_t port, const netx::HttpRequest& req);

}  // namespace orv::serversim
