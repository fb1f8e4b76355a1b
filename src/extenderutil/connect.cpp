#include "extenderutil/connect.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <set>
#include <utility>

#include "extenderutil/sessions.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "platform/runtime.hpp"

namespace orv::extenderutil {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using TimePoint = platform::Deadline;

// What wakes a handler from its wait.
enum class HandlerNote : uint8_t {
  RunEnded,  // a Run task has ended
  Verified,  // a verification has been applied
  Stop,      // the handler is asked to end (tests)
};

struct DoneQueue {
  explicit DoneQueue(const asio::any_io_executor& ex) : ch(ex, 0) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, HandlerNote)> ch;
  // Run tasks that have not ended yet
  std::atomic<size_t> tasks{0};
  // set when the handler is asked to end (tests); checked after every wait
  std::atomic<bool> stopping{false};
};

namespace {

// A connection that failed more often than this in a row is given up.
constexpr unsigned kMaxRetries = 10;
constexpr platform::Duration kMaxBackoff = 60s;
// Without a resolver nothing is refreshed; the refresh timer still runs.
constexpr platform::Duration kIdleRefresh = 1h;
// The longest a handler sleeps before it looks at its instances again.
constexpr platform::Duration kMaxWait = 1h;
// After a verify answered by another instance, the instances are re-resolved
// this soon.
constexpr platform::Duration kEarlyRefresh = 5s;

constexpr const char* kAllDisconnected = "All client connections disconnected from Orvane server";

// ---- hooks ----

struct Hooks {
  misc::Mutex m;
  std::function<void()> statusStarter GUARDED_BY(m);
  ProcessExitHook exit GUARDED_BY(m);
  std::function<void(const HandlerPass&)> observer GUARDED_BY(m);
  // the done queues of the live handlers
  std::vector<std::shared_ptr<DoneQueue>> live GUARDED_BY(m);
  // raised by every StopHandlersForTesting: a handler started before that
  // call but not yet running ends at once
  uint64_t generation GUARDED_BY(m) = 0;
};

Hooks& hooks() {
  static Hooks* h = new Hooks();
  return *h;
}

void startStatusReporting() {
  std::function<void()> f;
  {
    misc::MutexLock lk(hooks().m);
    f = hooks().statusStarter;
  }
  if (f) f();
}

void exitProcess(const std::string& message) {
  ProcessExitHook f;
  {
    misc::MutexLock lk(hooks().m);
    f = hooks().exit;
  }
  if (f) {
    f(message);
    return;
  }
  logging::Fatalf(message);
}

std::function<void(const HandlerPass&)> passObserver() {
  misc::MutexLock lk(hooks().m);
  return hooks().observer;
}

// ---- registry ----

struct Registry {
  misc::SharedMutex m;
  std::map<std::string, ClientInfo> ids GUARDED_BY(m);
};

Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

std::string cookieText(const std::optional<netx::Cookie>& cookie) { return cookie ? cookie->String() : std::string(); }

// ---- the handler of one service ----

std::shared_ptr<clientInstance> newClientInstance(ClientConnectionFactory& factory, const std::string& appID,
                                                  const std::optional<netx::Cookie>& cookie) {
  logging::Debugf("New client instance: appId '%s' cookie '%s'", appID, cookieText(cookie));
  return std::make_shared<clientInstance>(appID, factory.NewClientConnection(appID, cookie));
}

// The handler task and the verifications it starts run on `self` (a strand):
// the members below are touched only there.
class serviceHandler : public std::enable_shared_from_this<serviceHandler> {
 public:
  serviceHandler(ClientConnectParameters p, asio::any_io_executor self, asio::any_io_executor ex, uint64_t generation)
      : p_(std::move(p)),
        self_(std::move(self)),
        ex_(std::move(ex)),
        done_(std::make_shared<DoneQueue>(ex_)),
        generation_(generation) {}

  awaitable<void> run();

 private:
  // A new instance, on the session board from now on.
  std::shared_ptr<clientInstance> newInstance(const std::string& appID, const std::optional<netx::Cookie>& cookie) {
    auto inst = newClientInstance(*p_.Factory, appID, cookie);
    Sessions().Track(inst->conn.get(), this, p_.Service.empty() ? p_.Protocol : p_.Service, appID);
    return inst;
  }
  void startInstance(const std::shared_ptr<clientInstance>& inst) { inst->start(ex_, done_); }
  // Looks at every instance: gives up those that failed too often and
  // returns the earliest retry time (at most an hour away).
  TimePoint reviewInstances();
  void observe(TimePoint wake);
  // Restarts the instances that are due; in HA mode each is verified first,
  // in a task of its own, so that a verification that hangs holds up neither
  // the handler nor the other instances.
  void retry();
  awaitable<void> verify(std::shared_ptr<clientInstance> inst);
  void applyVerification(const std::shared_ptr<clientInstance>& inst,
                         const Result<std::optional<netx::Cookie>>& verified);
  awaitable<void> refresh();
  awaitable<void> shutdown();

  const ClientConnectParameters p_;
  const asio::any_io_executor self_;
  const asio::any_io_executor ex_;
  const std::shared_ptr<DoneQueue> done_;
  const uint64_t generation_;
  std::map<std::string, std::shared_ptr<clientInstance>> instances_;
  // instances whose verification is in progress: not due again meanwhile
  std::set<std::shared_ptr<clientInstance>> verifying_;
  size_t reports_ = 0;
  TimePoint lastRefresh_{};
  TimePoint nextRefresh_{};
};

awaitable<void> serviceHandler::run() {
  {
    misc::MutexLock lk(hooks().m);
    if (generation_ != hooks().generation) co_return;
    hooks().live.push_back(done_);
  }
  startStatusReporting();

  lastRefresh_ = platform::Mono();
  if (!p_.Resolver) {
    auto inst = newInstance("1", std::nullopt);
    instances_.emplace(inst->serviceIdentifier, inst);
    startInstance(inst);
  } else {
    nextRefresh_ = lastRefresh_;  // the first pass resolves at once
  }

  for (;;) {
    if (nextRefresh_ == TimePoint{})
      nextRefresh_ = lastRefresh_ + (p_.Resolver ? p_.CookieRefreshInterval : kIdleRefresh);
    const TimePoint wake = reviewInstances();
    if (!p_.Resolver && instances_.empty()) {
      exitProcess(kAllDisconnected);
      break;
    }
    observe(wake);

    const TimePoint now = platform::Mono();
    auto woke = co_await (platform::Sleep(std::chrono::duration_cast<platform::Duration>(wake - now)) ||
                          platform::Sleep(std::chrono::duration_cast<platform::Duration>(nextRefresh_ - now)) ||
                          done_->ch.async_receive(use_nothrow));
    // (when the wait ends on a timer, a value that reached the queue at the
    // same moment may be dropped: it only ever ends a wait)
    if (done_->stopping.load()) break;
    if (woke.index() == 0) {
      retry();
    } else if (woke.index() == 1) {
      co_await refresh();
    } else if (std::get<1>(std::get<2>(woke)) == HandlerNote::RunEnded) {
      // a finished Run (like an applied verification) only ends the wait, so
      // that the next pass sees the instance's retry time
      ++reports_;
    }
  }
  co_await shutdown();
}

TimePoint serviceHandler::reviewInstances() {
  TimePoint wake = platform::Mono() + kMaxWait;
  for (auto it = instances_.begin(); it != instances_.end();) {
    const auto& inst = it->second;
    const unsigned errors = inst->getErrorCount();
    if (errors <= kMaxRetries) {
      const TimePoint next = verifying_.contains(inst) ? TimePoint{} : inst->getNextRetry();
      if (next != TimePoint{} && next < wake) wake = next;
      ++it;
      continue;
    }
    logging::Errorf("Connection to Orvane server '%s' has permanently failed after %d retries", it->first, errors - 1);
    Sessions().GivenUp(inst->conn.get());
    inst->conn->Fail();
    // its registry entry stays
    it = instances_.erase(it);
  }
  return wake;
}

void serviceHandler::observe(TimePoint wake) {
  auto f = passObserver();
  if (!f) return;
  HandlerPass pass{p_.Protocol, wake, nextRefresh_, {}, reports_};
  for (auto& [id, inst] : instances_) pass.Instances.push_back(inst->snapshot());
  f(pass);
}

void serviceHandler::retry() {
  const TimePoint now = platform::Mono();
  std::vector<std::shared_ptr<clientInstance>> due;
  for (auto& [id, inst] : instances_) {
    const TimePoint next = inst->getNextRetry();
    // an instance whose last Run ended after the review waits for the next
    // review, which gives it up
    if (next != TimePoint{} && next <= now && inst->getErrorCount() <= kMaxRetries && !verifying_.contains(inst)) {
      due.push_back(inst);
    }
  }
  for (auto& inst : due) {
    if (!p_.Resolver) {
      startInstance(inst);
      continue;
    }
    verifying_.insert(inst);
    asio::co_spawn(
        self_, [self = shared_from_this(), inst]() -> awaitable<void> { co_await self->verify(inst); }, orv::detached);
  }
}

// Runs on the handler's strand; `inst` is in verifying_ until the result has
// been applied.
awaitable<void> serviceHandler::verify(std::shared_ptr<clientInstance> inst) {
  Result<std::optional<netx::Cookie>> verified;
  try {
    verified = co_await p_.Resolver->VerifyHAInstance(inst->serviceIdentifier, inst->conn->GetSessionCookie());
  } catch (const std::exception& e) {
    // counts as a failed verification rather than losing the instance
    verified = Error::New(e.what());
  }
  verifying_.erase(inst);
  applyVerification(inst, verified);
  // wakes the handler if it waits; otherwise its next pass looks anyway
  done_->ch.try_send(boost::system::error_code{}, HandlerNote::Verified);
}

void serviceHandler::applyVerification(const std::shared_ptr<clientInstance>& inst,
                                       const Result<std::optional<netx::Cookie>>& verified) {
  const std::string& id = inst->serviceIdentifier;
  auto it = instances_.find(id);
  if (it == instances_.end() || it->second != inst) {
    // dropped (or replaced) meanwhile by a refresh or the end of the handler
    logging::Debugf("Verification of connection '%s' ignored: the instance is gone", id);
    return;
  }
  if (!verified) {
    const Error err = verified.error();
    if (err.Is(ErrMismatchingAppID())) {
      logging::Errorf("Connection '%s' could not be verified: %v", id, err);
      Sessions().Forget(inst->conn.get());
      instances_.erase(it);
      DeleteAppId(id);
      inst->conn->Fail();
      nextRefresh_ = platform::Mono() + kEarlyRefresh;
      return;
    }
    logging::Errorf("Failed to verify connection '%s': %v", id, err);
    Sessions().Failed(inst->conn.get(), Sprintf("Failed to verify connection '%s': %v", id, err));
    misc::MutexLock lk(inst->m);
    inst->incErrorCountLocked(1);
    return;
  }
  inst->conn->SetSessionCookie(*verified);
  StoreAppId(*inst, p_.Protocol, *verified);
  startInstance(inst);
}

awaitable<void> serviceHandler::refresh() {
  const TimePoint refreshed = platform::Mono();
  if (p_.Resolver) {
    auto resolved = co_await p_.Resolver->ResolveHAInstances();
    if (resolved) {
      const InstanceMap& found = *resolved;
      // those given up are revived below if they are still there
      Sessions().ForgetGivenUp(this);
      for (auto it = instances_.begin(); it != instances_.end();) {
        auto f = found.find(it->first);
        if (f != found.end()) {
          it->second->conn->SetSessionCookie(f->second);
          StoreAppId(*it->second, p_.Protocol, f->second);
          ++it;
          continue;
        }
        logging::Infof("Deleting connection '%s'", it->first);
        Sessions().Forget(it->second->conn.get());
        it->second->conn->Fail();
        DeleteAppId(it->first);
        it = instances_.erase(it);
      }
      for (const auto& [id, cookie] : found) {
        if (instances_.contains(id)) continue;
        auto inst = newInstance(id, cookie);
        instances_.emplace(id, inst);
        startInstance(inst);
        StoreAppId(*inst, p_.Protocol, cookie);
      }
    }
  }
  lastRefresh_ = refreshed;
  // an early re-resolve asked for by a verification that ended during this
  // resolve still happens
  if (nextRefresh_ <= refreshed) nextRefresh_ = TimePoint{};
}

// Ends the handler without leaving a task behind (tests, and an exit hook
// that returns): fails what is left and takes the values of the Run tasks
// until all have ended, as well as requests to end that raced with the end.
awaitable<void> serviceHandler::shutdown() {
  {
    misc::MutexLock lk(hooks().m);
    std::erase(hooks().live, done_);
  }
  for (auto& [id, inst] : instances_) {
    Sessions().Forget(inst->conn.get());
    inst->conn->Fail();
  }
  instances_.clear();
  Sessions().ForgetGivenUp(this);
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    while (done_->ch.try_receive([](boost::system::error_code, HandlerNote) {})) {}
    if (done_->tasks.load() == 0 && verifying_.empty()) break;
    // not a wait of the supervisor's: the Run tasks end as soon as their
    // connections have been failed, verifications within their bound
    poll.expires_after(1ms);
    co_await poll.async_wait(use_nothrow);
  }
}

awaitable<void> runHandler(std::shared_ptr<serviceHandler> h) { co_await h->run(); }

awaitable<void> runInstance(std::shared_ptr<clientInstance> inst, std::shared_ptr<DoneQueue> done) {
  Error err;
  try {
    err = co_await inst->conn->Run();
  } catch (const std::exception& e) {
    // counts as a failed attempt rather than losing the instance
    err = Error::New(e.what());
  }
  if (err) {
    Sessions().Failed(inst->conn.get(), err.Text());
  } else {
    Sessions().Ended(inst->conn.get());
  }
  {
    misc::MutexLock lk(inst->m);
    if (!err) {
      // an established session ended: the back-off starts afresh
      inst->errorCount = 0;
      inst->nextRetry = TimePoint{};
    }
    inst->incErrorCountLocked(1);
    inst->running = false;
  }
  co_await done->ch.async_send(boost::system::error_code{}, HandlerNote::RunEnded, use_nothrow);
  --done->tasks;
}

}  // namespace

// ---- clientInstance ----

namespace {

// Every clientInstance in existence, for LiveConnections.
struct LiveInstances {
  misc::Mutex m;
  std::set<const clientInstance*> all GUARDED_BY(m);
};

LiveInstances& liveInstances() {
  static LiveInstances* l = new LiveInstances();
  return *l;
}

}  // namespace

clientInstance::clientInstance(std::string id, std::shared_ptr<ClientConnection> c)
    : serviceIdentifier(std::move(id)), conn(std::move(c)) {
  misc::MutexLock lk(liveInstances().m);
  liveInstances().all.insert(this);
}

clientInstance::~clientInstance() {
  misc::MutexLock lk(liveInstances().m);
  liveInstances().all.erase(this);
}

std::vector<std::pair<std::string, std::shared_ptr<ClientConnection>>> LiveConnections() {
  std::vector<std::pair<std::string, std::shared_ptr<ClientConnection>>> out;
  misc::MutexLock lk(liveInstances().m);
  for (const clientInstance* i : liveInstances().all) out.emplace_back(i->serviceIdentifier, i->conn);
  return out;
}

void clientInstance::incErrorCountLocked(unsigned n) {
  const TimePoint now = platform::Mono();
  errorCount += n;
  platform::Duration delay{0};
  if (errorCount <= kMaxRetries) {
    delay = std::min<platform::Duration>(std::chrono::seconds(uint64_t{1} << errorCount), kMaxBackoff);
    logging::Infof("Waiting %d sec before reconnect attempt %d",
                   std::chrono::duration_cast<std::chrono::seconds>(delay).count(), errorCount);
  }
  nextRetry = now + delay;
}

void clientInstance::start(const asio::any_io_executor& ex, std::shared_ptr<DoneQueue> done) {
  Sessions().Connecting(conn.get());
  {
    misc::MutexLock lk(m);
    running = true;
  }
  ++done->tasks;
  asio::co_spawn(ex, runInstance(shared_from_this(), std::move(done)), orv::detached);
}

unsigned clientInstance::getErrorCount() {
  misc::MutexLock lk(m);
  return errorCount;
}

platform::Deadline clientInstance::getNextRetry() {
  misc::MutexLock lk(m);
  return running ? TimePoint{} : nextRetry;
}

ClientInstanceSnapshot clientInstance::snapshot() {
  misc::MutexLock lk(m);
  return ClientInstanceSnapshot{serviceIdentifier, conn, running, errorCount, nextRetry};
}

// ---- registry ----

void StoreAppId(clientInstance& instance, const std::string& protocol, const std::optional<netx::Cookie>& cookie) {
  // the copy is taken under the instance's own lock, before the registry's:
  // the instance's Run task updates these fields concurrently
  ClientInfo info{protocol, cookieText(cookie), instance.snapshot()};
  misc::WriterLock lk(registry().m);
  registry().ids.insert_or_assign(instance.serviceIdentifier, std::move(info));
}

void DeleteAppId(const std::string& appID) {
  misc::WriterLock lk(registry().m);
  registry().ids.erase(appID);
}

std::string FormatAppIds(const std::string& protocol) {
  std::vector<std::string> values;
  {
    misc::ReaderLock lk(registry().m);
    for (const auto& [id, info] : registry().ids) {
      if (info.Protocol != protocol) continue;
      values.push_back(info.CookieValue.empty() ? "No cookie" : info.CookieValue);
    }
  }
  if (values.empty()) return "0";
  std::string joined;
  for (const auto& v : values) {
    if (!joined.empty()) joined += ",";
    joined += v;
  }
  return Sprintf("%d [%s]", values.size(), joined);
}

std::map<std::string, ClientInfo> SnapshotAppIds() {
  misc::ReaderLock lk(registry().m);
  return registry().ids;
}

void ResetAppIdsForTesting() {
  misc::WriterLock lk(registry().m);
  registry().ids.clear();
}

// ---- supervision ----

void Connect(std::vector<ClientConnectParameters> params) { Connect(std::move(params), platform::IoExecutor()); }

void Connect(std::vector<ClientConnectParameters> params, const asio::any_io_executor& ex) {
  uint64_t generation;
  {
    misc::MutexLock lk(hooks().m);
    generation = hooks().generation;
  }
  for (auto& p : params) {
    // The handler, the branches of its waits and its verifications run on a
    // strand of their own (the operators that combine awaitables need that on
    // a multi-threaded executor); the Run tasks it starts run on `ex` itself.
    asio::any_io_executor strand = asio::make_strand(ex);
    asio::co_spawn(strand, runHandler(std::make_shared<serviceHandler>(std::move(p), strand, ex, generation)),
                   orv::detached);
  }
}

void SetStatusReportingStarter(std::function<void()> starter) {
  misc::MutexLock lk(hooks().m);
  hooks().statusStarter = std::move(starter);
}

void SetProcessExitHookForTesting(ProcessExitHook hook) {
  misc::MutexLock lk(hooks().m);
  hooks().exit = std::move(hook);
}

void SetHandlerPassObserverForTesting(std::function<void(const HandlerPass&)> observer) {
  misc::MutexLock lk(hooks().m);
  hooks().observer = std::move(observer);
}

void StopHandlersForTesting() {
  misc::MutexLock lk(hooks().m);
  ++hooks().generation;
  for (auto& q : hooks().live) {
    q->stopping.store(true);
    q->ch.async_send(boost::system::error_code{}, HandlerNote::Stop, asio::detached);
  }
}

}  // namespace orv::extenderutil
