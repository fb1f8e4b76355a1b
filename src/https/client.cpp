/*
 * Sends HTTP requests under one overall time limit and, when configured, a cap on how many run at
 * once per scheme, host and port. HttpsClient::Do takes a snapshot of the current Transport, waits
 * for a slot in its HostLimiter, races the request against a timer, and gives the slot back when
 * its Slot object is destroyed. SetTransport publishes a new snapshot with its own limiter, so
 * requests started before and after a change are counted separately. NewHttpsClient builds such a
 * client from the TLS settings.
 */
#include "https/https.hpp"

#include <deque>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "netx/tls.hpp"
#include "netx/url.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "tlsconfig/tlsconfig.hpp"

namespace orv::https {
namespace {
using namespace asio::experimental::awaitable_operators;

constexpr auto kClientTimeout = std::chrono::seconds(60);

// At most `limit` holders per key at a time; the others wait, in arrival
// order, without blocking a thread.
class HostLimiter : public std::enable_shared_from_this<HostLimiter> {
 public:
  explicit HostLimiter(int64_t limit) : limit_(limit) {}

  // True once a slot is held; false when `deadline` passed first or the wait
  // was cancelled.
  awaitable<bool> Acquire(std::string key, std::chrono::steady_clock::time_point deadline) {
    auto ex = co_await asio::this_coro::executor;
    // The timer lives in this coroutine's frame, and Release reaches it through a raw pointer in
    // the Waiter. That pointer is valid until the coroutine returns, which is what the done flag
    // records.
    asio::steady_timer timer(ex, deadline);
    auto w = std::make_shared<Waiter>();
    bool got = false;
    {
      misc::MutexLock lk(m_);
      Host& h = hosts_[key];
      // With a limit of 2, the first two callers raise inUse to 1 and 2; a third joins the queue
      // and inUse stays 2. Check and enqueue share one lock, so a Release cannot fall between them
      // and miss the waiter.
      if (h.inUse < limit_) {
        ++h.inUse;
        got = true;
      } else {
        w->timer = &timer;
        w->ex = ex;
        h.queue.push_back(w);
      }
    }
    if (got) co_return true;
    // How the wait ended is not looked at: the deadline, a cancellation and a handover all resume
    // here, and granted tells them apart.
    co_await timer.async_wait(use_nothrow);
    misc::MutexLock lk(m_);
    // Set under the lock before the timer goes out of scope, so a cancel handler that runs later
    // does not touch a destroyed timer.
    w->done = true;
    // Tested before giving up, because a slot may be granted just as the deadline passes.
    // Returning false then would leave that slot counted with no one to release it.
    if (w->granted) co_return true;  // the slot was handed over
    auto it = hosts_.find(key);
    // A waiter that gives up must leave the queue, or a later Release would hand the slot to a
    // caller that has gone.
    if (it != hosts_.end()) std::erase(it->second.queue, w);
    co_return false;
  }

  void Release(const std::string& key) {
    misc::MutexLock lk(m_);
    auto it = hosts_.find(key);
    if (it == hosts_.end()) return;
    Host& h = it->second;
    if (!h.queue.empty()) {
      // hand the slot over; the count stays
      auto w = h.queue.front();
      h.queue.pop_front();
      w->granted = true;
      // The cancel is posted to the waiter's executor because the timer belongs to that coroutine,
      // while Release may run on another thread. The captures keep the limiter and the waiter
      // alive until the handler has run.
      asio::post(w->ex, [self = shared_from_this(), w] {
        misc::MutexLock lk(self->m_);
        if (!w->done) w->timer->cancel();
      });
      return;
    }
    // The queue is empty here, so at zero the entry holds nothing of use; erasing it keeps the map
    // from growing with each host ever contacted.
    if (--h.inUse <= 0) hosts_.erase(it);
  }

 private:
  // A waiter's fields are guarded by the limiter's m_.
  struct Waiter {
    asio::steady_timer* timer = nullptr;  // valid while !done
    asio::any_io_executor ex;
    bool granted = false;
    bool done = false;
  };
  struct Host {
    int64_t inUse = 0;
    std::deque<std::shared_ptr<Waiter>> queue;
  };
  const int64_t limit_;
  misc::Mutex m_;
  std::map<std::string, Host> hosts_ GUARDED_BY(m_);
};

// Releases a held slot at the end of its scope.
struct Slot {
  // Null while no slot is held, which makes the destructor do nothing. Copying is deleted because
  // two copies would release the same slot twice.
  std::shared_ptr<HostLimiter> limiter;
  std::string key;
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (limiter) limiter->Release(key);
  }
};

// Only logs the hop and the URLs that led to it; it returns nothing, so it has no say in whether
// the redirect is followed.
void redirectPolicyFN(const std::string& method, const std::string& proto, const std::string& url,
                      const std::vector<std::string>& via) {
  logging::Debugf("Redirect: %v %s To: '%v'", method, proto, url);
  for (const std::string& v : via) logging::Debugf("  Via: '%v'", v);
}

}  // namespace

struct HttpsClient::Transport {
  ClientTransport settings;
  std::shared_ptr<HostLimiter> limiter;  // none without a per-host limit
};

HttpsClient::HttpsClient(ClientTransport transport, std::chrono::nanoseconds timeout) : timeout_(timeout) {
  SetTransport(std::move(transport));
}

HttpsClient::~HttpsClient() = default;

void HttpsClient::SetTransport(ClientTransport transport) {
  // Filled in completely before it is published as a pointer to const, so requests can read it
  // without the lock; m_ guards just the pointer.
  auto t = std::make_shared<Transport>();
  if (transport.maxConnsPerHost > 0) t->limiter = std::make_shared<HostLimiter>(transport.maxConnsPerHost);
  t->settings = std::move(transport);
  misc::MutexLock lk(m_);
  transport_ = std::move(t);
}

std::shared_ptr<const HttpsClient::Transport> HttpsClient::transport() const {
  misc::MutexLock lk(m_);
  return transport_;
}

awaitable<Result<netx::HttpResponse>> HttpsClient::Do(std::string method, std::string url, netx::HeaderList headers,
                                                      std::string body) {
  // One snapshot serves the whole request, so the slot goes back to the limiter it came from even
  // if SetTransport runs meanwhile.
  auto t = transport();
  // Taken before the wait for a slot, so waiting uses up the same budget: 20 s in the queue leaves
  // 40 s of a 60 s timeout.
  const auto start = std::chrono::steady_clock::now();
  Slot slot;
  if (t->limiter) {
    // a URL that does not parse fails in the request itself
    if (auto u = netx::ParseUrl(url)) {
      std::string key = u->scheme + "://" + u->HostPort();
      const auto deadline = timeout_ > std::chrono::nanoseconds::zero() ? start + timeout_
                                                                        : std::chrono::steady_clock::time_point::max();
      if (!co_await t->limiter->Acquire(key, deadline)) {
        co_return Errorf("%s %q: request timed out after %v", netx::MethodOpName(method), netx::RedactURL(url),
                         timeout_);
      }
      slot.limiter = t->limiter;
      slot.key = std::move(key);
    }
  }
  netx::HttpClientOptions o;
  o.tls = t->settings.tls;
  o.lookupLane = t->settings.lookupLane;
  o.trustSetting = "tls.trust_anchors_file";
  o.maxRedirects = -1;
  o.onRedirect = redirectPolicyFN;
  // A zero or negative timeout means no limit, so the request runs without a timer and directly on
  // the caller's executor.
  if (timeout_ <= std::chrono::nanoseconds::zero()) {
    co_return co_await netx::HttpDo(std::move(method), std::move(url), std::move(headers), std::move(body),
                                    std::move(o));
  }
  // one deadline for the slot, the request, its redirects and the body; the
  // race runs on a serial executor (status probes and the certificate check
  // call from the blocking pool)
  const std::string op = netx::MethodOpName(method), target = url;
  const auto timeout = timeout_;
  // The lambda captures nothing and takes its data as parameters: those are stored in the
  // coroutine frame, whereas captures would live in the temporary lambda object.
  co_return co_await platform::Serialised([](std::string method, std::string url, netx::HeaderList headers,
                                             std::string body, netx::HttpClientOptions o, auto deadlineAt,
                                             std::string op, std::string target,
                                             platform::Duration timeout) -> awaitable<Result<netx::HttpResponse>> {
    asio::steady_timer deadline(co_await asio::this_coro::executor, deadlineAt);
    // The first side to finish cancels the other. Index 0 is the request, with its response or its
    // own error, and index 1 is the deadline.
    auto r = co_await (
        netx::HttpDo(std::move(method), std::move(url), std::move(headers), std::move(body), std::move(o)) ||
        deadline.async_wait(use_nothrow));
    if (r.index() == 1) co_return Errorf("%s %q: request timed out after %v", op, netx::RedactURL(target), timeout);
    co_return std::move(std::get<0>(r));
  }(std::move(method), std::move(url), std::move(headers), std::move(body), std::move(o), start + timeout_, op, target,
                                                                         timeout));
}

std::shared_ptr<HttpsClient> NewHttpsClient(const tlsconfig::ClientSettings& settings) {
  auto cfg = tlsconfig::Get(settings);
  if (!cfg) {
    logging::Errorf(cfg.error().Text());
    return nullptr;
  }
  netx::TlsClientOptions tlsOpts;
  tlsOpts.roots = cfg->Roots;
  tlsOpts.insecureSkipVerify = cfg->InsecureSkipVerify;
  tlsOpts.minVersion = cfg->MinVersion;
  tlsOpts.groups = cfg->Groups;
  auto ctx = netx::MakeClientContext(tlsOpts);
  // A failed TLS context is treated like a settings error: logged, then nullptr, so callers must
  // test the result before using it.
  if (!ctx) {
    logging::Errorf(ctx.error().Text());
    return nullptr;
  }
  ClientTransport t;
  t.tls = *ctx;
  t.maxConnsPerHost = tlsconfig::GetMaxConnsPerHost(settings);
  return std::make_shared<HttpsClient>(std::move(t), kClientTimeout);
}

}  // namespace orv::https
