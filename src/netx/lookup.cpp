#include "netx/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "misc/mutex.hpp"
#include "netx/dial.hpp"
#include "netx/hostsfile.hpp"
#include "platform/runtime.hpp"

namespace orv::netx {
namespace {

using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
using Channel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, boost::system::error_code, Endpoints)>;
using SteadyClock = std::chrono::steady_clock;

misc::Mutex seamM;
BlockingResolver seam GUARDED_BY(seamM);

// getaddrinfo's errors as Asio's resolver reports them, so texts stay the same.
boost::system::error_code gaiError(int rc, int sysErrno) {
  switch (rc) {
    case 0: return {};
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_BADFLAGS: return asio::error::invalid_argument;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
    case EAI_SYSTEM: return boost::system::error_code(sysErrno, boost::system::system_category());
    default: return asio::error::host_not_found;
  }
}

// getaddrinfo's answer, with its return code: `extraFlags` AI_NUMERICHOST
// makes it one that never looks anything up (EAI_NONAME for a name).
std::pair<int, LookupAnswer> gai(const char* host, const std::string& port, int family, int extraFlags) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = extraFlags;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  const int sysErrno = errno;
  if (rc != 0) return {rc, {gaiError(rc, sysErrno), {}}};
  Endpoints out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof(sockaddr_in6)));
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return {rc, {asio::error::host_not_found, {}}};
  return {rc, {{}, std::move(out)}};
}

LookupAnswer getaddrinfoAnswer(const std::string& host, const std::string& port) {
  return gai(host.c_str(), port, AF_UNSPEC, AI_ADDRCONFIG).second;
}

// The answers that need no resolver: an address literal ("10.0.0.1",
// "127.1", "fe80::1%eth0"), or a name of the hosts file; nothing for other
// names.
std::optional<LookupAnswer> answerAtOnce(const std::string& host, const std::string& port) {
  auto [rc, literal] = gai(host.c_str(), port, AF_UNSPEC, AI_ADDRCONFIG | AI_NUMERICHOST);
  if (rc != EAI_NONAME) return std::move(literal);
  // the port (a number or a service name) as getaddrinfo reads it: asked for
  // no host, it answers with the loopback address
  auto [prc, service] = gai(nullptr, port, AF_INET, 0);
  if (service.first) return std::move(service);
  auto eps = HostsFileEndpoints(host, service.second.front().port());
  if (!eps) return std::nullopt;
  return LookupAnswer{{}, std::move(*eps)};
}

LookupAnswer resolve(const std::string& host, const std::string& port, LookupLane lane) {
  BlockingResolver f;
  {
    misc::MutexLock lk(seamM);
    f = seam;
  }
  return f ? f(host, port, lane) : getaddrinfoAnswer(host, port);
}

class Lane;

// One look-up for a lane's threads. The caller and the thread that runs it
// share it; a caller that gives up leaves it to the thread (or drops it from
// the queue), and the thread then only sends into its channel.
struct Job {
  Job(Lane& l, std::string h, std::string p, SteadyClock::time_point d, const asio::any_io_executor& ex);
  ~Job();
  Lane& lane;
  const std::string host, port;
  const SteadyClock::time_point deadline;
  Channel answer;
  // its place in the lane's queue while it waits (under the lane's lock)
  std::list<std::shared_ptr<Job>>::iterator place;
  bool waiting = false;
};

// Threads and a bounded queue of look-ups. Lanes live as long as the
// process; their threads start with the first look-up.
class Lane {
 public:
  Lane(LookupLane id, int threads, size_t maxWaiting) : id_(id), threads_(threads), maxWaiting_(maxWaiting) {}

  // Queues the job; false when the queue is full.
  bool Submit(const std::shared_ptr<Job>& j) {
    std::list<std::shared_ptr<Job>> expired;  // released outside the lock
    misc::MutexLock lk(m_);
    if (!started_) {
      started_ = true;
      for (int i = 0; i < threads_; ++i) std::thread([this] { run(); }).detach();
    }
    if (queue_.size() >= maxWaiting_) dropExpired(expired);
    if (queue_.size() >= maxWaiting_) return false;
    j->place = queue_.insert(queue_.end(), j);
    j->waiting = true;
    cv_.NotifyOne();
    return true;
  }

  // The caller has given up: a job no thread has taken leaves the queue.
  void Drop(const std::shared_ptr<Job>& j) {
    std::shared_ptr<Job> dropped;  // released outside the lock
    misc::MutexLock lk(m_);
    if (!j->waiting) return;
    dropped = std::move(*j->place);
    queue_.erase(j->place);
    j->waiting = false;
  }

  LookupLaneState State() {
    misc::MutexLock lk(m_);
    return {queue_.size(), running_, held_.load()};
  }

  std::atomic<size_t> held_{0};

 private:
  void run() {
    for (;;) {
      std::shared_ptr<Job> j;
      {
        misc::MutexLock lk(m_);
        while (queue_.empty()) cv_.Wait(lk);
        j = std::move(queue_.front());
        queue_.pop_front();
        j->waiting = false;
        // its caller is giving up at this moment
        if (SteadyClock::now() >= j->deadline) continue;
        ++running_;
      }
      auto [ec, eps] = resolve(j->host, j->port, id_);
      j->answer.try_send(boost::system::error_code(), ec, std::move(eps));
      misc::MutexLock lk(m_);
      --running_;
    }
  }

  // Jobs whose callers have given up by now, out of a full queue (their
  // callers drop them too, a moment later).
  void dropExpired(std::list<std::shared_ptr<Job>>& out) REQUIRES(m_) {
    const auto now = SteadyClock::now();
    for (auto it = queue_.begin(); it != queue_.end();) {
      auto next = std::next(it);
      if ((*it)->deadline <= now) {
        (*it)->waiting = false;
        out.splice(out.end(), queue_, it);
      }
      it = next;
    }
  }

  const LookupLane id_;
  const int threads_;
  const size_t maxWaiting_;
  misc::Mutex m_;
  misc::CondVar cv_;
  std::list<std::shared_ptr<Job>> queue_ GUARDED_BY(m_);
  size_t running_ GUARDED_BY(m_) = 0;
  bool started_ GUARDED_BY(m_) = false;
};

Job::Job(Lane& l, std::string h, std::string p, SteadyClock::time_point d, const asio::any_io_executor& ex)
    : lane(l), host(std::move(h)), port(std::move(p)), deadline(d), answer(ex, 1) {
  ++lane.held_;
}

Job::~Job() { --lane.held_; }

Lane& laneOf(LookupLane id) {
  static auto* dial = new Lane(LookupLane::Dial, kDialLookupThreads, kDialLookupsWaiting);
  static auto* control = new Lane(LookupLane::Control, kControlLookupThreads, kControlLookupsWaiting);
  return id == LookupLane::Control ? *control : *dial;
}

// Drops the job from its queue however the caller's coroutine ends (an
// answer, its time limit, a cancellation, its frame destroyed).
struct DropOnExit {
  std::shared_ptr<Job> job;
  ~DropOnExit() { job->lane.Drop(job); }
};

awaitable<Result<Endpoints>> race(std::string host, std::string port, LookupLane lane, platform::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
  Lane& l = laneOf(lane);
  auto job = std::make_shared<Job>(l, std::move(host), std::move(port), deadline, ex);
  if (!l.Submit(job)) co_return Error::New("too many look-ups waiting for the resolver");
  DropOnExit drop{job};
  // a real timer: a look-up is a network wait, not one a fake clock replays
  asio::steady_timer timer(ex, deadline);
  // the answer comes through the channel on this coroutine's executor
  auto r = co_await (job->answer.async_receive(use_nothrow) || timer.async_wait(use_nothrow));
  if (r.index() == 1) co_return Error::New("i/o timeout");
  auto [chErr, ec, eps] = std::get<0>(std::move(r));
  if (chErr) co_return Error::New(ErrorText(chErr));
  if (ec) co_return Error::New(ErrorText(ec));
  co_return std::move(eps);
}

}  // namespace

awaitable<Result<Endpoints>> Lookup(std::string host, std::string port, LookupLane lane, platform::Duration limit) {
  if (auto now = answerAtOnce(host, port)) {
    if (now->first) co_return Error::New(ErrorText(now->first));
    co_return std::move(now->second);
  }
  co_return co_await platform::Serialised(race(std::move(host), std::move(port), lane, limit));
}

LookupLaneState LookupLaneStateOf(LookupLane lane) { return laneOf(lane).State(); }

void SetResolverForTesting(BlockingResolver resolver) {
  misc::MutexLock lk(seamM);
  seam = std::move(resolver);
}

}  // namespace orv::netx
