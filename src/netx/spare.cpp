/*
 * Keeps pre-made TLS connections so that a later WebSocket dial can skip connecting. AfterDial
 * starts prepare, which puts the finished connection in held_; a dial then calls Reserve, and
 * either Take or Release with the token. Each held spare also has an expire timer, and whichever
 * of Take, expire or Close removes the entry first owns the connection. The mutex covers only the
 * bookkeeping, while connections are made and ended outside it.
 */
#include "netx/spare.hpp"

#include <utility>

namespace orv::netx {

namespace {

// Ends a spare on its own thread: close_notify (its session stays
// resumable), then the socket.
void closeOn(const platform::IoExec& ex, PreparedTls tls) {
  if (!tls.ws) return;
  asio::post(ex, [tls = std::move(tls)]() mutable {
    tls.ws->next_layer().ShutdownNow();
    tls.ws->next_layer().CloseSocket();
    tls.ws.reset();
  });
}

}  // namespace

std::shared_ptr<SpareConnection> SpareConnection::Create(std::chrono::nanoseconds maxIdle) {
  return std::shared_ptr<SpareConnection>(new SpareConnection(maxIdle));
}

SpareConnection::~SpareConnection() {
  for (Held& h : held_) closeOn(h.place.ex, std::move(h.tls));
}

std::optional<SpareConnection::Reservation> SpareConnection::Reserve(const std::string& url) {
  misc::MutexLock lk(m_);
  for (Held& h : held_) {
    if (h.reserved || h.url != url) continue;
    h.reserved = true;
    return Reservation{h.place, h.id};
  }
  return std::nullopt;
}

// Erasing the entry makes the pending expire for this id find nothing. A reservation does not stop
// that timer, so an empty result is normal even right after Reserve.
std::optional<PreparedTls> SpareConnection::Take(uint64_t token) {
  misc::MutexLock lk(m_);
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (it->id != token) continue;
    PreparedTls out = std::move(it->tls);
    held_.erase(it);
    return out;
  }
  return std::nullopt;
}

void SpareConnection::Release(uint64_t token) {
  misc::MutexLock lk(m_);
  for (Held& h : held_) {
    if (h.id == token) h.reserved = false;
  }
}

size_t SpareConnection::Ready() {
  misc::MutexLock lk(m_);
  size_t n = 0;
  for (const Held& h : held_) n += h.reserved ? 0 : 1;
  return n;
}

void SpareConnection::AfterDial(const std::string& url, const WsDialOptions& opts, bool usedSpare) {
  uint64_t id = 0;
  {
    misc::MutexLock lk(m_);
    if (!Enabled() || closed_) return;
    const auto now = platform::Mono();
    // With maxIdle_ at 5 s, dials at 0, 3 and 10 s give false, true and, unless a spare was used,
    // false.
    const bool quick = usedSpare || (lastDial_ && now - *lastDial_ < maxIdle_);
    lastDial_ = now;
    // Counting those under way keeps concurrent dials within the limit: one held and one preparing
    // already make two.
    if (!quick || preparing_ + held_.size() >= kMaxSpares) return;
    ++preparing_;
    id = ++nextId_;
  }
  platform::Place place = platform::PlaceConnection();
  // Copied first, because `place` is moved from in the same call that needs the executor.
  const platform::IoExec ex = place.ex;
  asio::co_spawn(ex, prepare(url, opts, std::move(place), id), orv::detached);
}

awaitable<void> SpareConnection::prepare(std::string url, WsDialOptions opts, platform::Place place, uint64_t id) {
  const platform::IoExec ex = place.ex;
  auto self = shared_from_this();
  auto made = co_await PrepareWebSocket(url, std::move(opts));
  bool kept = false;
  {
    misc::MutexLock lk(m_);
    // Given back on failure too, or failed attempts would use up the limit for good.
    --preparing_;
    if (made && !closed_) {
      held_.push_back(Held{std::move(*made), std::move(url), std::move(place), id});
      kept = true;
    }
  }
  if (kept) {
    asio::co_spawn(ex, expire(weak_from_this(), maxIdle_, id), orv::detached);
  } else if (made) {
    closeOn(ex, std::move(*made));  // made after Close: ended at once
  }
}

awaitable<void> SpareConnection::expire(std::weak_ptr<SpareConnection> weak, std::chrono::nanoseconds after,
                                        uint64_t id) {
  (void)co_await platform::Sleep(std::chrono::duration_cast<platform::Duration>(after));
  auto self = weak.lock();
  if (!self) co_return;  // closed with its owner
  std::optional<Held> gone;
  {
    misc::MutexLock lk(self->m_);
    for (auto it = self->held_.begin(); it != self->held_.end(); ++it) {
      if (it->id != id) continue;
      gone = std::move(*it);
      self->held_.erase(it);
      break;
    }
  }
  if (gone) closeOn(gone->place.ex, std::move(gone->tls));
}

void SpareConnection::Close() {
  std::deque<Held> gone;
  {
    misc::MutexLock lk(m_);
    // Set under the same lock as the swap, so a prepare still running cannot add a spare
    // afterwards.
    closed_ = true;
    gone.swap(held_);
  }
  for (Held& h : gone) closeOn(h.place.ex, std::move(h.tls));
}

}  // namespace orv::netx
