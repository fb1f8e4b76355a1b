#include "carrier/kiosk.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "platform/clock.hpp"
#include "secsh/marshal.hpp"

namespace orv::carrier {

using namespace asio::experimental::awaitable_operators;

// The hand-over: at most one value, taken at most once; a waiter is woken
// through a timer it sleeps on (cancelled to wake it).
struct CredResolveRequest::Slot {
  misc::Mutex m;
  bool closed GUARDED_BY(m) = false;  // the waiter gave up or has its value
  std::optional<std::string> value GUARDED_BY(m);
  asio::steady_timer* waker GUARDED_BY(m) = nullptr;  // the waiter's timer, while it waits
};

CredResolveRequest::CredResolveRequest(std::string sessionID)
    : SessionID(std::move(sessionID)), slot_(std::make_shared<Slot>()) {}

bool CredResolveRequest::Offer(std::string password) {
  Slot& slot = *slot_;
  misc::MutexLock lk(slot.m);
  if (slot.closed || slot.value) return false;
  slot.value = std::move(password);
  if (slot.waker) {
    // the timer belongs to the waiter's executor: wake it there
    asio::post(slot.waker->get_executor(), [s = slot_] {
      Slot& held = *s;
      misc::MutexLock lk2(held.m);
      if (held.waker) held.waker->cancel();
    });
  }
  return true;
}

awaitable<std::optional<std::string>> CredResolveRequest::Wait(std::chrono::nanoseconds wait) {
  auto s = slot_;
  Slot& slot = *s;
  asio::steady_timer waker(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  {
    misc::MutexLock lk(slot.m);
    if (slot.value) {
      slot.closed = true;
      co_return slot.value;
    }
    slot.waker = &waker;
  }
  auto woken = [&]() -> awaitable<void> { co_await waker.async_wait(use_nothrow); };
  co_await (woken() || platform::Sleep(wait));
  misc::MutexLock lk(slot.m);
  slot.waker = nullptr;
  slot.closed = true;
  co_return slot.value;
}

void CredRequestsCache::Put(const std::string& id, std::shared_ptr<CredResolveRequest> r) {
  misc::MutexLock lk(m_);
  items_[id] = std::move(r);
}

std::shared_ptr<CredResolveRequest> CredRequestsCache::Get(const std::string& id) {
  misc::MutexLock lk(m_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

void CredRequestsCache::Remove(const std::string& id) {
  misc::MutexLock lk(m_);
  items_.erase(id);
}

void CredRequestsCache::RemoveIfSame(const std::string& id, const std::shared_ptr<CredResolveRequest>& r) {
  misc::MutexLock lk(m_);
  auto it = items_.find(id);
  if (it != items_.end() && it->second == r) items_.erase(it);
}

size_t CredRequestsCache::Size() {
  misc::MutexLock lk(m_);
  return items_.size();
}

awaitable<Result<std::string>> ResolveKioskPassword(CredRequestsCache& cache, std::string sessionID,
                                                    KioskRequestSender send, std::chrono::nanoseconds wait) {
  extender_protocol::CarrierKioskPasswordRequest req;
  req.SessionID = sessionID;
  auto enc = secsh::Marshal(req);
  if (!enc) co_return Errorf("failed to encode kiosk password message: %v", enc.error());
  auto entry = std::make_shared<CredResolveRequest>(sessionID);
  // Registered before sending, because the answer may arrive while the send is still in progress
  // and would be dropped without an entry.
  cache.Put(sessionID, entry);
  // Takes the entry out on every way out: failed send, timeout or success. It is declared after
  // the objects it refers to, so it is destroyed before them.
  struct Cleanup {
    CredRequestsCache& c;
    const std::string& id;
    const std::shared_ptr<CredResolveRequest>& e;
    ~Cleanup() { c.RemoveIfSame(id, e); }
  } cleanup{cache, sessionID, entry};
  if (Error e = co_await send(std::string(enc->View()))) {
    co_return Errorf("failed to send kiosk password message: %s", e);
  }
  auto password = co_await entry->Wait(wait);
  if (!password) co_return Error::New("unable to resolve kiosk credentials");
  co_return std::move(*password);
}

void ProcessKioskPasswordResponse(CredRequestsCache& cache, const extender_protocol::CarrierKioskPasswordResponse& r) {
  auto entry = cache.Get(r.SessionID);
  if (!entry) return;
  entry->Offer(r.Password);
}

}  // namespace orv::carrier
