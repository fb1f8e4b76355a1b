/*
 * Asks for a kiosk password and hands the answer from the task that receives it to the coroutine
 * that waits for it. ResolveKioskPassword registers a request in the cache, sends the question and
 * sleeps in Wait; ProcessKioskPasswordResponse finds the request by session ID and calls Offer.
 * The two sides share a Slot, whose mutex guards its fields, while the cache has a mutex of its
 * own.
 */
#include "carrier/kiosk.hpp"

#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "platform/clock.hpp"
#include "secsh/marshal.hpp"

namespace orv::carrier {

using namespace asio::experimental::awaitable_operators;

// The hand-over: at most one value, taken at most once; a waiter is woken
// through a timer it sleeps on (cancelled to wake it).
struct CredResolveRequest::Slot {
  std::mutex m;
  bool closed = false;  // the waiter gave up or has its value
  std::optional<std::string> value;
  asio::steady_timer* waker = nullptr;  // the waiter's timer, while it waits
};

CredResolveRequest::CredResolveRequest(std::string sessionID)
    : SessionID(std::move(sessionID)), slot_(std::make_shared<Slot>()) {}

bool CredResolveRequest::Offer(std::string password) {
  std::lock_guard lk(slot_->m);
  // The first password wins: a duplicate answer, or one that comes after the wait ended, is
  // refused and changes nothing.
  if (slot_->closed || slot_->value) return false;
  slot_->value = std::move(password);
  if (slot_->waker) {
    // the timer belongs to the waiter's executor: wake it there
    asio::post(slot_->waker->get_executor(), [s = slot_] {
      // By the time this runs the waiter may have finished and its timer be gone, so the pointer
      // is checked again under the lock. The captured slot keeps the mutex alive until then.
      std::lock_guard lk2(s->m);
      if (s->waker) s->waker->cancel();
    });
  }
  return true;
}

awaitable<std::optional<std::string>> CredResolveRequest::Wait(std::chrono::nanoseconds wait) {
  auto s = slot_;
  // The timer never expires by itself; only a cancel from Offer ends its wait.
  asio::steady_timer waker(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lk(s->m);
    // The answer can arrive before the wait begins; it is then returned without sleeping.
    if (s->value) {
      s->closed = true;
      co_return s->value;
    }
    s->waker = &waker;
  }
  auto woken = [&]() -> awaitable<void> { co_await waker.async_wait(use_nothrow); };
  co_await (woken() || platform::Sleep(wait));
  // Whichever side ended the wait, the slot decides the result, so a password stored just as the
  // time ran out is still returned. Clearing the pointer under the lock keeps a late wake-up off
  // the destroyed timer.
  std::lock_guard lk(s->m);
  s->waker = nullptr;
  s->closed = true;
  co_return s->value;
}

void CredRequestsCache::Put(const std::string& id, std::shared_ptr<CredResolveRequest> r) {
  std::lock_guard lk(m_);
  items_[id] = std::move(r);
}

std::shared_ptr<CredResolveRequest> CredRequestsCache::Get(const std::string& id) {
  std::lock_guard lk(m_);
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

void CredRequestsCache::Remove(const std::string& id) {
  std::lock_guard lk(m_);
  items_.erase(id);
}

void CredRequestsCache::RemoveIfSame(const std::string& id, const std::shared_ptr<CredResolveRequest>& r) {
  std::lock_guard lk(m_);
  auto it = items_.find(id);
  if (it != items_.end() && it->second == r) items_.erase(it);
}

size_t CredRequestsCache::Size() {
  std::lock_guard lk(m_);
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
