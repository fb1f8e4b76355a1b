#include "stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/schema.hpp"
#include "extender/client.hpp"
#include "logging/logging.hpp"
#include "sdnotify/sdnotify.hpp"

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

// The signals the signal thread takes: the stop signals and SIGHUP.
sigset_t handledSignals() {
  sigset_t set = stopSignals();
  sigaddset(&set, SIGHUP);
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
  // before the grace period, so that the service manager shows the unit
  // deactivating while the relays finish
  if (const std::string err = sdnotify::Notify("STOPPING=1"); !err.empty()) {
    logging::Warningf("Cannot tell the service manager that the agent is stopping: %s", err);
  }
  extender::StopTakingDials();
  const int64_t grace = config::Int("shutdown_grace_period_sec");
  size_t open = extender::OpenRelays();
  logging::Infof("Received %s: stopping, %d open connections may finish within %d s",
                 sig == SIGINT ? "SIGINT" : "SIGTERM", open, grace);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(grace);
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    if (anotherSignal(100ms)) stopNow();
    open = extender::OpenRelays();
  }
  if (open > 0) logging::Infof("Grace period over: resetting %d open connections", open);
  std::thread closer(
      [] { extender::EndAllSessions(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseBound)); });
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
  const sigset_t set = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    const sigset_t s = handledSignals();
    for (;;) {
      int sig = 0;
      if (::sigwait(&s, &sig) != 0) continue;
      if (sig != SIGHUP) stop(sig);
      // a reload: nothing is re-read; relays and sessions are untouched
      logging::Infof("Received SIGHUP: settings are read at start only; restart the agent to apply changes");
    }
  }).detach();
}

}  // namespace orv::agent
