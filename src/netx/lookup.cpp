#include "netx/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>

#include "netx/dial.hpp"
#include "platform/runtime.hpp"

namespace orv::netx {
namespace {

using tcp = asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, boost::system::error_code, Endpoints)>;

// Look-ups in flight at once; more wait for a free thread (and still end at
// their own time limit).
constexpr int kLookupThreads = 8;

asio::thread_pool& pool() {
  static auto* p = new asio::thread_pool(kLookupThreads);
  return *p;
}

std::mutex seamM;
BlockingResolver seam;

std::atomic<size_t> waitingNow{0}, runningNow{0}, heldNow{0};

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

LookupAnswer getaddrinfoAnswer(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  const int sysErrno = errno;
  if (rc != 0) return {gaiError(rc, sysErrno), {}};
  Endpoints out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof(sockaddr_in6)));
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return {asio::error::host_not_found, {}};
  return {{}, std::move(out)};
}

LookupAnswer resolve(const std::string& host, const std::string& port, LookupLane lane) {
  BlockingResolver f;
  {
    std::lock_guard lk(seamM);
    f = seam;
  }
  return f ? f(host, port, lane) : getaddrinfoAnswer(host, port);
}

awaitable<Result<Endpoints>> race(std::string host, std::string port, LookupLane lane, platform::Duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  ++waitingNow;
  ++heldNow;
  asio::post(pool(), [ch, host = std::move(host), port = std::move(port), lane] {
    --waitingNow;
    ++runningNow;
    auto [ec, eps] = resolve(host, port, lane);
    --runningNow;
    --heldNow;
    ch->try_send(boost::system::error_code(), ec, std::move(eps));
  });
  // a real timer: a look-up is a network wait, not one a fake clock replays
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (ch->async_receive(use_nothrow) || timer.async_wait(use_nothrow));
  if (r.index() == 1) co_return Error::New("i/o timeout");
  auto [chErr, ec, eps] = std::get<0>(std::move(r));
  if (chErr) co_return Error::New(ErrorText(chErr));
  if (ec) co_return Error::New(ErrorText(ec));
  co_return std::move(eps);
}

}  // namespace

awaitable<Result<Endpoints>> Lookup(std::string host, std::string port, LookupLane lane, platform::Duration limit) {
  co_return co_await platform::Serialised(race(std::move(host), std::move(port), lane, limit));
}

LookupLaneState LookupLaneStateOf(LookupLane) { return {waitingNow.load(), runningNow.load(), heldNow.load()}; }

void SetResolverForTesting(BlockingResolver resolver) {
  std::lock_guard lk(seamM);
  seam = std::move(resolver);
}

}  // namespace orv::netx
