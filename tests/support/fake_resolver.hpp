// Look-ups in tests: a blocking resolver for the look-up lanes' test seam
// (netx::SetResolverForTesting) that answers only when the test lets it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "netx/lookup.hpp"
#include "platform/runtime.hpp"
#include "testsupport.hpp"

namespace orv::testsupport {

// Names starting with "stuck" wait until Release (60 s at most);
// "server.test" is 127.0.0.1; every other name is unknown.
class FakeResolver {
 public:
  netx::LookupAnswer operator()(const std::string& host, const std::string& port, netx::LookupLane lane) {
    std::unique_lock lk(m_);
    calls_.push_back({host, lane});
    if (host.starts_with("stuck")) cv_.wait_for(lk, std::chrono::seconds(60), [&] { return released_; });
    if (host == "server.test") {
      return {{}, {asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(std::stoi(port)))}};
    }
    return {asio::error::host_not_found, {}};
  }
  void Release() {
    std::lock_guard lk(m_);
    released_ = true;
    cv_.notify_all();
  }
  size_t CallsStartingWith(const std::string& prefix) {
    std::lock_guard lk(m_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.host.starts_with(prefix);
    return n;
  }
  std::vector<netx::LookupLane> LanesOf(const std::string& host) {
    std::lock_guard lk(m_);
    std::vector<netx::LookupLane> out;
    for (const auto& c : calls_) {
      if (c.host == host) out.push_back(c.lane);
    }
    return out;
  }

 private:
  struct Call {
    std::string host;
    netx::LookupLane lane;
  };
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Call> calls_;
};

// A look-up started on one of the runtime's contexts.
inline std::future<Result<std::vector<asio::ip::tcp::endpoint>>> StartLookup(
    const std::string& host, const std::string& port, netx::LookupLane lane = netx::LookupLane::Dial,
    platform::Duration limit = netx::kLookupTimeout) {
  return asio::co_spawn(platform::NextExecutor(), netx::Lookup(host, port, lane, limit), asio::use_future);
}

// Look-ups of the dial lane that wait for a FakeResolver: every thread of
// the lane busy, and (FillQueue) its queue full behind them.
class StuckDials {
 public:
  using Future = std::future<Result<std::vector<asio::ip::tcp::endpoint>>>;
  explicit StuckDials(std::shared_ptr<FakeResolver> f) : fake_(std::move(f)) {}
  ~StuckDials() { Release(); }
  StuckDials(const StuckDials&) = delete;
  StuckDials& operator=(const StuckDials&) = delete;

  // True once the lane's threads all run one.
  bool OccupyThreads() {
    for (int i = 0; i < netx::kDialLookupThreads; ++i) start("stuck-" + std::to_string(i));
    return WaitFor([&] { return fake_->CallsStartingWith("stuck-") == size_t(netx::kDialLookupThreads); },
                   std::chrono::seconds(10));
  }
  // True once the lane's queue is full as well.
  bool FillQueue() {
    for (size_t i = 0; i < netx::kDialLookupsWaiting; ++i) start("stuck-queued-" + std::to_string(i));
    return WaitFor([] { return netx::LookupLaneStateOf(netx::LookupLane::Dial).waiting == netx::kDialLookupsWaiting; },
                   std::chrono::seconds(30));
  }
  // Lets the resolver answer them; true once they have all ended.
  bool Release() {
    fake_->Release();
    bool ended = true;
    for (auto& f : futures_)
      ended = (!f.valid() || f.wait_for(std::chrono::seconds(30)) == std::future_status::ready) && ended;
    return ended;
  }
  std::vector<Future>& Futures() { return futures_; }

 private:
  void start(const std::string& host) {
    futures_.push_back(StartLookup(host, "443", netx::LookupLane::Dial, std::chrono::seconds(30)));
  }
  std::shared_ptr<FakeResolver> fake_;
  std::vector<Future> futures_;
};

// Installs `f` as the look-up threads' resolver.
inline void UseFakeResolver(const std::shared_ptr<FakeResolver>& f) {
  netx::SetResolverForTesting(
      [f](const std::string& h, const std::string& p, netx::LookupLane l) { return (*f)(h, p, l); });
}

}  // namespace orv::testsupport
