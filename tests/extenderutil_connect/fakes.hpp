// Fake connection objects and HA resolver for the supervisor tests. Every
// call is recorded with the fake clock's time.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extenderutil/connect.hpp"
#include "extenderutil/sessions.hpp"
#include "platform/clock.hpp"

namespace orv::connecttest {

using Cookie = netx::Cookie;
using OptCookie = std::optional<netx::Cookie>;

// Polls `cond` (real time, bounded).
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A connection whose first `failFirst` Run calls fail at once with `err`;
// later calls report the registration to the session board and serve a
// session until the test ends it, Fail() is called or the fake is closed.
class FakeConn final : public extenderutil::ClientConnection {
 public:
  FakeConn(std::string id, OptCookie cookie, const asio::any_io_executor& ex, int failFirst, Error err)
      : id_(std::move(id)), cookie_(std::move(cookie)), failFirst_(failFirst), err_(std::move(err)), ch_(ex, 4) {}

  void Fail() override {
    std::lock_guard lk(m_);
    ++fails_;
    if (inSession_) ch_.try_send(boost::system::error_code{}, Error());
  }
  OptCookie GetSessionCookie() override {
    std::lock_guard lk(m_);
    return cookie_;
  }
  awaitable<Error> Run() override {
    bool failNow;
    Error err;
    {
      std::lock_guard lk(m_);
      runTimes_.push_back(platform::Mono());
      failNow = failFirst_ > 0;
      if (failNow) {
        --failFirst_;
        err = err_;
        ++ended_;
      } else {
        inSession_ = true;
      }
    }
    if (failNow) co_return err;
    // registered, as a real connection reports it
    extenderutil::Sessions().Registered(this);
    auto [ec, result] = co_await ch_.async_receive(use_nothrow);
    {
      std::lock_guard lk(m_);
      inSession_ = false;
      ++ended_;
    }
    co_return ec ? Error::New("fake connection closed") : result;
  }
  void SetSessionCookie(OptCookie cookie) override {
    std::lock_guard lk(m_);
    cookie_ = cookie;
    setCookies_.push_back(std::move(cookie));
  }
  awaitable<void> StatusUpdate(std::string) override { co_return; }

  // ---- test side ----
  const std::string& id() const { return id_; }
  // Ends the live session; Run returns `result`.
  void EndSession(Error result) {
    std::lock_guard lk(m_);
    ch_.try_send(boost::system::error_code{}, std::move(result));
  }
  // Makes every running and later Run return at once.
  void Close() { ch_.close(); }
  bool WaitInSession() {
    return Eventually([&] {
      std::lock_guard lk(m_);
      return inSession_;
    });
  }
  bool WaitEnded(int n) {
    return Eventually([&] {
      std::lock_guard lk(m_);
      return ended_ >= n;
    });
  }
  bool InSession() {
    std::lock_guard lk(m_);
    return inSession_;
  }
  int Fails() {
    std::lock_guard lk(m_);
    return fails_;
  }
  int Ended() {
    std::lock_guard lk(m_);
    return ended_;
  }
  std::vector<platform::Deadline> RunTimes() {
    std::lock_guard lk(m_);
    return runTimes_;
  }
  std::vector<OptCookie> SetCookies() {
    std::lock_guard lk(m_);
    return setCookies_;
  }

 private:
  const std::string id_;
  std::mutex m_;
  OptCookie cookie_;
  int failFirst_;
  Error err_;
  bool inSession_ = false;
  int fails_ = 0;
  int ended_ = 0;
  std::vector<platform::Deadline> runTimes_;
  std::vector<OptCookie> setCookies_;
  asio::experimental::concurrent_channel<void(boost::system::error_code, Error)> ch_;
};

class FakeFactory final : public extenderutil::ClientConnectionFactory {
 public:
  explicit FakeFactory(asio::any_io_executor ex) : ex_(std::move(ex)) {}

  std::shared_ptr<extenderutil::ClientConnection> NewClientConnection(std::string id, OptCookie cookie) override {
    std::lock_guard lk(m_);
    int failFirst = defaultFailFirst_;
    if (auto it = failFirst_.find(id); it != failFirst_.end()) failFirst = it->second;
    auto c = std::make_shared<FakeConn>(id, std::move(cookie), ex_, failFirst, err_);
    if (closed_) c->Close();
    made_.push_back(c);
    madeCookies_.emplace_back(id, c->GetSessionCookie());
    return c;
  }

  // How many Run calls of new connections fail at once (all ids / one id).
  void SetFailFirst(int n) {
    std::lock_guard lk(m_);
    defaultFailFirst_ = n;
  }
  void SetFailFirst(const std::string& id, int n) {
    std::lock_guard lk(m_);
    failFirst_[id] = n;
  }
  void SetError(Error e) {
    std::lock_guard lk(m_);
    err_ = std::move(e);
  }

  std::vector<std::shared_ptr<FakeConn>> Made() {
    std::lock_guard lk(m_);
    return made_;
  }
  std::vector<std::pair<std::string, OptCookie>> MadeWith() {
    std::lock_guard lk(m_);
    return madeCookies_;
  }
  // The newest connection made for `id`, or nullptr.
  std::shared_ptr<FakeConn> Latest(const std::string& id) {
    std::lock_guard lk(m_);
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      if ((*it)->id() == id) return *it;
    }
    return nullptr;
  }
  int CountMade(const std::string& id) {
    std::lock_guard lk(m_);
    int n = 0;
    for (auto& c : made_) n += c->id() == id;
    return n;
  }
  // Run calls that have returned, over all connections made.
  size_t RunsEnded() {
    size_t n = 0;
    for (auto& c : Made()) n += static_cast<size_t>(c->Ended());
    return n;
  }
  // Closes every connection made so far and from now on.
  void CloseAll() {
    {
      std::lock_guard lk(m_);
      closed_ = true;
    }
    for (auto& c : Made()) c->Close();
  }

 private:
  asio::any_io_executor ex_;
  std::mutex m_;
  bool closed_ = false;
  int defaultFailFirst_ = 0;
  std::map<std::string, int> failFirst_;
  Error err_ = Error::New("dial tcp 127.0.0.1:9: connect: connection refused");
  std::vector<std::shared_ptr<FakeConn>> made_;
  std::vector<std::pair<std::string, OptCookie>> madeCookies_;
};

class FakeResolver final : public extenderutil::InstanceResolver {
 public:
  awaitable<Result<extenderutil::InstanceMap>> ResolveHAInstances() override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lk(m_);
      resolveTimes_.push_back(platform::Mono());
      gate = resolveGate_;
    }
    if (gate) co_await gate->async_receive(use_nothrow);
    std::lock_guard lk(m_);
    co_return next_;
  }
  awaitable<Result<OptCookie>> VerifyHAInstance(std::string appID, OptCookie cookie) override {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lk(m_);
      verifyCalls_.emplace_back(appID, cookie);
      verifyTimes_.push_back(platform::Mono());
      if (auto g = gates_.find(appID); g != gates_.end()) gate = g->second;
    }
    // a closed gate lets every waiter through
    if (gate) co_await gate->async_receive(use_nothrow);
    Result<OptCookie> r = cookie;
    {
      std::lock_guard lk(m_);
      auto it = verifyScript_.find(appID);
      if (it != verifyScript_.end() && !it->second.empty()) {
        r = it->second.front();
        it->second.pop_front();
      }
    }
    co_return r;
  }

  void SetInstances(extenderutil::InstanceMap m) {
    std::lock_guard lk(m_);
    next_ = std::move(m);
  }
  void SetResolveError(Error e) {
    std::lock_guard lk(m_);
    next_ = std::move(e);
  }
  // The next answers of VerifyHAInstance for `appID` (afterwards: the cookie
  // it was given).
  void ScriptVerify(const std::string& appID, std::vector<Result<OptCookie>> answers) {
    std::lock_guard lk(m_);
    for (auto& a : answers) verifyScript_[appID].push_back(std::move(a));
  }
  // Verifications of `appID` wait from now on (those in progress are not
  // affected) until Release(appID); the answer is taken when they go on.
  void Hold(const std::string& appID, const asio::any_io_executor& ex) {
    std::lock_guard lk(m_);
    gates_[appID] = std::make_shared<Gate>(ex, 0);
  }
  void Release(const std::string& appID) {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lk(m_);
      auto it = gates_.find(appID);
      if (it == gates_.end()) return;
      gate = std::move(it->second);
      gates_.erase(it);
    }
    gate->close();
  }
  // The same for resolves.
  void HoldResolve(const asio::any_io_executor& ex) {
    std::lock_guard lk(m_);
    resolveGate_ = std::make_shared<Gate>(ex, 0);
  }
  void ReleaseResolve() {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lk(m_);
      gate.swap(resolveGate_);
    }
    if (gate) gate->close();
  }
  void ReleaseAll() {
    std::map<std::string, std::shared_ptr<Gate>> gates;
    {
      std::lock_guard lk(m_);
      gates.swap(gates_);
    }
    for (auto& [id, g] : gates) g->close();
    ReleaseResolve();
  }
  std::vector<platform::Deadline> ResolveTimes() {
    std::lock_guard lk(m_);
    return resolveTimes_;
  }
  std::vector<std::pair<std::string, OptCookie>> VerifyCalls() {
    std::lock_guard lk(m_);
    return verifyCalls_;
  }
  std::vector<platform::Deadline> VerifyTimes() {
    std::lock_guard lk(m_);
    return verifyTimes_;
  }

 private:
  using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex m_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::shared_ptr<Gate> resolveGate_;
  Result<extenderutil::InstanceMap> next_ = extenderutil::InstanceMap{};
  std::vector<platform::Deadline> resolveTimes_;
  std::vector<std::pair<std::string, OptCookie>> verifyCalls_;
  std::vector<platform::Deadline> verifyTimes_;
  std::map<std::string, std::deque<Result<OptCookie>>> verifyScript_;
};

}  // namespace orv::connecttest
