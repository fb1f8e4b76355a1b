// A spare connection for WebSocket dials that come in quick succession.
//
// Most of a dial's time goes to TCP and TLS to the server. While dials come
// within `maxIdle` of each other, the next one's connection is made ahead of
// need (PrepareWebSocket) right after a dial, so the next dial only sends its
// upgrade. There are two spares at most (a dial takes one and starts the
// next, which then has a whole dial's time to get ready); each lives on an
// I/O context of the runtime, which the dial that takes it runs on. A spare
// nobody takes within `maxIdle` is closed (close_notify first); a lone dial
// leaves none behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "misc/mutex.hpp"
#include "netx/ws.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"

namespace orv::netx {

class SpareConnection : public std::enable_shared_from_this<SpareConnection> {
 public:
  static constexpr size_t kMaxSpares = 2;

  // `maxIdle` of zero or less: never a spare.
  static std::shared_ptr<SpareConnection> Create(std::chrono::nanoseconds maxIdle);
  ~SpareConnection();

  bool Enabled() const { return maxIdle_ > std::chrono::nanoseconds::zero(); }

  // Reserves the oldest ready spare for `url` for one dial: its place (the
  // dial runs on its context; the share counts it there once, spare or
  // relay) and the token that takes it.
  struct Reservation {
    platform::Place place;
    uint64_t token = 0;
  };
  std::optional<Reservation> Reserve(const std::string& url);
  // The reserved spare, on its context; nothing when it has been closed
  // meanwhile (expired, or Close). It is then no longer kept.
  std::optional<PreparedTls> Take(uint64_t token);
  // Gives back a reservation the dial did not use (it ended before its
  // WebSocket).
  void Release(uint64_t token);
  // Called after each dial to `url`: prepares one more spare when this dial
  // came within `maxIdle` of the previous one or used a spare, unless
  // kMaxSpares are ready or on their way.
  void AfterDial(const std::string& url, const WsDialOptions& opts, bool usedSpare);
  // Closes the spare and makes no more.
  void Close();

  // For tests: the spares ready now and not reserved.
  size_t Ready();

 private:
  explicit SpareConnection(std::chrono::nanoseconds maxIdle) : maxIdle_(maxIdle) {}
  awaitable<void> prepare(std::string url, WsDialOptions opts, platform::Place place, uint64_t id);
  // Closes spare `id` if it is still unused after `after` (holds no
  // reference meanwhile: the spares end with their owner).
  static awaitable<void> expire(std::weak_ptr<SpareConnection> weak, std::chrono::nanoseconds after, uint64_t id);

  struct Held {
    PreparedTls tls;
    std::string url;
    platform::Place place;
    uint64_t id = 0;
    bool reserved = false;
  };

  const std::chrono::nanoseconds maxIdle_;
  misc::Mutex m_;
  bool closed_ GUARDED_BY(m_) = false;
  size_t preparing_ GUARDED_BY(m_) = 0;
  std::optional<platform::Deadline> lastDial_ GUARDED_BY(m_);
  std::deque<Held> held_ GUARDED_BY(m_);  // oldest first
  uint64_t nextId_ GUARDED_BY(m_) = 0;
};

}  // namespace orv::netx
