// What the agent knows of its control sessions, for the health endpoint and
// the metrics: the services it is to keep connected (from the settings, known
// before the first connection attempt) and, per connection object of the
// supervisor, its state, since when, and the text of its last failure.
//
// The supervisor reports what it does with an instance (tracked, started,
// Run ended with or without error, given up, dropped); the connection object
// reports the registration. Texts of failures are kept only in a form safe to
// show: no user information of URLs, no known secret, bounded in length.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metrics.hpp"
#include "misc/mutex.hpp"
#include "platform/clock.hpp"

namespace orv::extenderutil {

class ClientConnection;

enum class SessionState : uint8_t { Connecting, Registered, Retrying, GivenUp };
// "connecting", "registered", "retrying", "given up".
std::string_view SessionStateName(SessionState s);

struct SessionStatus {
  std::string instance;
  SessionState state = SessionState::Connecting;
  platform::TimePoint since{};
  std::string lastError;  // "" when none
};

struct ServiceStatus {
  std::string service;
  std::vector<SessionStatus> instances;    // by instance name
  platform::TimePoint lastRegistration{};  // zero: none yet
  // Some instance of the service is registered.
  bool Ready() const;
};

struct SessionsSnapshot {
  bool configured = false;              // the services are known
  std::vector<ServiceStatus> services;  // in the order configured
  std::string startError;               // of the last start-up attempt, until the supervisor runs
  // Every service known and each with a registered session.
  bool Ready() const;
};

// The agent's certificate as the health body shows it.
struct CertificateStatus {
  std::string file;
  std::optional<platform::TimePoint> expires;
};

class SessionBoard {
 public:
  // The services of a start-up attempt, in order, and the secrets that must
  // never be shown (the client secret; proxy credentials of the environment
  // are added by the board itself). Replaces the list of an earlier attempt;
  // sessions already tracked stay.
  void Configure(const std::vector<std::string>& services, std::vector<std::string> secrets);
  // A start-up attempt failed before the supervisor ran.
  void StartFailed(std::string_view error);

  // ---- the supervisor; `conn` names one instance's connection object ----
  // A new instance of `service` (`group`: its handler). Clears the start-up
  // error: start-up got as far as the supervisor.
  void Track(const ClientConnection* conn, const void* group, const std::string& service, const std::string& instance);
  void Connecting(const ClientConnection* conn);
  // A connection attempt (or its verification) failed: retrying.
  void Failed(const ClientConnection* conn, std::string_view error);
  // An established session ended: retrying.
  void Ended(const ClientConnection* conn);
  void GivenUp(const ClientConnection* conn);
  void Forget(const ClientConnection* conn);
  // Forgets the given-up instances of `group` (a resolve has decided anew
  // which instances there are).
  void ForgetGivenUp(const void* group);

  // ---- the connection object ----
  void Registered(const ClientConnection* conn);

  SessionsSnapshot Snapshot() const;
  // The text as it may be shown: see the header comment.
  std::string SafeText(std::string_view text) const;
  void ResetForTesting();

 private:
  struct Entry {
    const void* group = nullptr;
    std::string service, instance;
    SessionStatus status;
  };
  void set(const ClientConnection* conn, SessionState state, const std::string* error);

  mutable misc::Mutex m_;
  std::vector<std::string> services_ GUARDED_BY(m_);
  bool configured_ GUARDED_BY(m_) = false;
  std::vector<std::string> secrets_ GUARDED_BY(m_);
  std::string startError_ GUARDED_BY(m_);
  std::map<const ClientConnection*, Entry> entries_ GUARDED_BY(m_);
  std::map<std::string, platform::TimePoint> lastRegistration_ GUARDED_BY(m_);
};

// The process's board.
SessionBoard& Sessions();
void ResetSessionsForTesting();

// `text` without the user information of URLs in it ("wss://u:p@h/x" →
// "wss://h/x"), with every non-empty `secrets` item (and the credentials of
// "Basic" and "Bearer" authorisation) replaced by "[redacted]", on one line and
// cut to at most `max` bytes.
std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets, size_t max = 512);

// The /ready body: {"ready", "services": [{"service", "ready",
// "last_registration", "instances": [{"instance", "state", "since",
// "last_error"}]}], "certificate": {"file", "expires"} or null, and
// "start_error" while a start-up attempt has failed}; times in RFC 3339 (UTC),
// null when not known.
std::string ReadinessBody(const SessionsSnapshot& s, const std::optional<CertificateStatus>& cert);

// Adds the session series that are read from the board when scraped:
// orv_service_sessions_up{service} (registered sessions per enabled service,
// 0 before the first), orv_control_sessions_up{service, instance} (1 while
// registered, 0 otherwise) and
// orv_control_last_registration_timestamp_seconds{service} (0 before the
// first). At most once per registry.
void AddSessionMetrics(metrics::Registry& reg, const SessionBoard& board);

}  // namespace orv::extenderutil
