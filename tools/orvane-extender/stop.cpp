#include "stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/config.hpp"
#include "extender/client.hpp"
#include "logging/logging.hpp"

namespace orv::agent {
namespace {

using namespace std::chrono_literals;

// How long the final closes may take (relays, then control connections):
// a close waits up to a second for the write path and one for the peer.
constexpr auto kCloseBound = 3s;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Waits up to `d` for another stop signal; true when one came.
bool anotherSignal(std::chrono::milliseconds d) {
  const sigset_t set = stopSignals();
  timespec ts{static_cast<time_t>(d.count() / 1000), static_cast<long>((d.count() % 1000) * 1000000)};
  return ::sigtimedwait(&set, nullptr, &ts) > 0;
}

[[noreturn]] void stopNow() {
  logging::Infof("Second stop signal: stopping at once");
  (void)logging::Flush(std::chrono::seconds(1));
  std::_Exit(0);
}

[[noreturn]] void stop(int sig) {
  extender::StopTakingDials();
  const int64_t grace = std::max<int64_t>(0, config::GetIntWithDefault("shutdown_grace_period_sec", 10));
  size_t open = extender::OpenRelays();
  logging::Infof("Received %s: stopping, %d open connections may finish within %d s", sig == SIGINT ? "SIGINT" : "SIGTERM",
                 open, grace);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(grace);
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    if (anotherSignal(100ms)) stopNow();
    open = extender::OpenRelays();
  }
  if (open > 0) logging::Infof("Grace period over: resetting %d open connections", open);
  std::thread closer([] { extender::EndAllSessions(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseBound)); });
  // the closes run on the I/O threads; another signal still ends it all
  const auto closeUntil = std::chrono::steady_clock::now() + kCloseBound + 500ms;
  while (std::chrono::steady_clock::now() < closeUntil) {
    if (anotherSignal(50ms)) stopNow();
    if (extender::OpenRelays() == 0 && closer.joinable()) {
      closer.join();
      break;
    }
  }
  if (closer.joinable()) closer.detach();
  logging::Infof("Stopped");
  (void)logging::Flush(std::chrono::seconds(1));
  std::_Exit(0);
}

}  // namespace

void HandleStopSignals() {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    const sigset_t s = stopSignals();
    int sig = 0;
    while (::sigwait(&s, &sig) != 0) {
    }
    stop(sig);
  }).detach();
}

}  // namespace orv::agent
