// Kiosk credentials: a browser container's kiosk password is asked of the
// server per container session; the answer arrives through the dispatch loop
// in a task of its own and is handed to the waiting launch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "misc/error.hpp"
#include "misc/mutex.hpp"
#include "platform/asio.hpp"

namespace orv::extender_protocol {
struct CarrierKioskPasswordResponse;
}

namespace orv::carrier {

// How long a kiosk password is waited for.
inline constexpr std::chrono::seconds kKioskPasswordWait{30};

// One pending question and its one-slot hand-over.
class CredResolveRequest {
 public:
  explicit CredResolveRequest(std::string sessionID);
  const std::string SessionID;

  // Hands `password` over unless one was handed over already or the waiter
  // gave up; never blocks. Returns whether it was taken.
  bool Offer(std::string password);
  // Waits for the password for at most `wait` (through the process's clock).
  awaitable<std::optional<std::string>> Wait(std::chrono::nanoseconds wait);

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

// The pending questions of one control session, by container session.
class CredRequestsCache {
 public:
  void Put(const std::string& sessionID, std::shared_ptr<CredResolveRequest> r);
  std::shared_ptr<CredResolveRequest> Get(const std::string& sessionID);
  void Remove(const std::string& sessionID);
  // Removes the session's entry only while it is `r`: a waiter that gives up
  // must not remove an entry that a later question put in its place.
  void RemoveIfSame(const std::string& sessionID, const std::shared_ptr<CredResolveRequest>& r);
  size_t Size();

 private:
  misc::Mutex m_;
  std::map<std::string, std::shared_ptr<CredResolveRequest>> items_ GUARDED_BY(m_);
};

// Sends an encoded CarrierKioskPasswordRequest as a control message.
using KioskRequestSender = std::function<awaitable<Error>(std::string record)>;

// Asks for the session's kiosk password and waits for the answer.
awaitable<Result<std::string>> ResolveKioskPassword(CredRequestsCache& cache, std::string sessionID,
                                                    KioskRequestSender send,
                                                    std::chrono::nanoseconds wait = kKioskPasswordWait);
// Hands an answer to its waiter; answers nobody waits for are dropped.
void ProcessKioskPasswordResponse(CredRequestsCache& cache, const extender_protocol::CarrierKioskPasswordResponse& r);

}  // namespace orv::carrier
