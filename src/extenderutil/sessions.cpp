/*
 * Keeps the state of the control connections on a mutex-guarded board and renders it as readiness
 * JSON and metrics. Track creates an entry keyed by the connection's address, and later state
 * changes go through set(), which ignores a connection that has no entry. Readers work on
 * Snapshot(), a copy grouped by service, so formatting needs no lock. StartFailed and Failed clean
 * their error texts before storing them, with the secrets handed to Configure, so Configure has to
 * come before them for those secrets to be removed.
 */
#include "extenderutil/sessions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "metrics/agent.hpp"
#include "misc/mutex.hpp"
#include "misc/strings.hpp"
#include "misc/timefmt.hpp"
#include "netx/url.hpp"

namespace orv::extenderutil {

namespace {

// The passwords of the proxy URLs the WebSocket connections would use.
std::vector<std::string> proxyPasswords() {
  std::vector<std::string> out;
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    auto u = netx::ParseUrl(v);
    if (!u || u->userinfo.empty()) continue;
    // The first colon ends the user name, so a password may hold colons itself: "u:a:b" gives
    // "a:b". A user name alone adds nothing.
    const size_t colon = u->userinfo.find(':');
    if (colon != std::string::npos) out.push_back(u->userinfo.substr(colon + 1));
  }
  return out;
}

double unixSeconds(platform::TimePoint t) {
  // A default time point stands for "never" and is reported as 0, whatever the clock's epoch is.
  return t == platform::TimePoint{} ? 0 : std::chrono::duration<double>(t.time_since_epoch()).count();
}

nlohmann::json timeOrNull(platform::TimePoint t) {
  if (t == platform::TimePoint{}) return nullptr;
  return misc::FormatRFC3339(t, true);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view SessionStateName(SessionState s) {
  switch (s) {
    case SessionState::Connecting: return "connecting";
    case SessionState::Registered: return "registered";
    case SessionState::Retrying: return "retrying";
    case SessionState::GivenUp: return "given up";
  }
  // Reached only by a value outside the enumerators, for example one made by a cast.
  return "unknown";
}

bool ServiceStatus::Ready() const {
  // False for a service without instances, since any_of finds nothing in an empty range.
  return std::any_of(instances.begin(), instances.end(),
                     [](const SessionStatus& s) { return s.state == SessionState::Registered; });
}

bool SessionsSnapshot::Ready() const {
  // all_of is true for an empty range, so without the emptiness check a board with no services
  // would report ready. One service without a registered instance makes the whole agent not ready.
  return configured && !services.empty() &&
         std::all_of(services.begin(), services.end(), [](const ServiceStatus& s) { return s.Ready(); });
}

// ---- the board ----

void SessionBoard::Configure(const std::vector<std::string>& services, std::vector<std::string> secrets) {
  for (auto& p : proxyPasswords()) secrets.push_back(std::move(p));
  std::vector<std::string> names;
  for (const auto& s : services) {
    // A service listed twice is kept once, at its first position, which also fixes the order of
    // the snapshot.
    if (std::find(names.begin(), names.end(), s) == names.end()) names.push_back(s);
    // the service's reconnect count is there from the start, at 0
    metrics::Reconnects().With({s});
  }
  misc::MutexLock lk(m_);
  services_ = std::move(names);
  configured_ = true;
  secrets_ = std::move(secrets);
}

void SessionBoard::StartFailed(std::string_view error) {
  // SafeText locks m_ itself, so it has to finish before the lock is taken here.
  std::string safe = SafeText(error);
  misc::MutexLock lk(m_);
  startError_ = std::move(safe);
}

void SessionBoard::Track(const ClientConnection* conn, const void* group, const std::string& service,
                         const std::string& instance) {
  misc::MutexLock lk(m_);
  Entry& e = entries_[conn];
  // Tracking an address again overwrites the old entry, so state, start time and last error begin
  // afresh.
  e = Entry{group, service, instance, SessionStatus{instance, SessionState::Connecting, platform::Now(), ""}};
  // A tracked connection shows that start-up got past the earlier failure.
  startError_.clear();
}

void SessionBoard::set(const ClientConnection* conn, SessionState state, const std::string* error) {
  misc::MutexLock lk(m_);
  auto it = entries_.find(conn);
  if (it == entries_.end()) return;  // forgotten meanwhile
  SessionStatus& s = it->second.status;
  // The time marks the entry into the state, not the latest report: two Failed calls in a row
  // update the error but keep the first time.
  if (s.state != state) s.since = platform::Now();
  s.state = state;
  // A null error keeps the previous text, so the last failure stays visible after a later
  // registration.
  if (error) s.lastError = *error;
  // Stored per service and apart from the entries, so it survives Forget and a replaced
  // connection.
  if (state == SessionState::Registered) lastRegistration_[it->second.service] = s.since;
}

void SessionBoard::Connecting(const ClientConnection* conn) { set(conn, SessionState::Connecting, nullptr); }

void SessionBoard::Failed(const ClientConnection* conn, std::string_view error) {
  const std::string safe = SafeText(error);
  set(conn, SessionState::Retrying, &safe);
}

void SessionBoard::Ended(const ClientConnection* conn) { set(conn, SessionState::Retrying, nullptr); }
void SessionBoard::GivenUp(const ClientConnection* conn) { set(conn, SessionState::GivenUp, nullptr); }
void SessionBoard::Registered(const ClientConnection* conn) { set(conn, SessionState::Registered, nullptr); }

void SessionBoard::Forget(const ClientConnection* conn) {
  misc::MutexLock lk(m_);
  entries_.erase(conn);
}

void SessionBoard::ForgetGivenUp(const void* group) {
  misc::MutexLock lk(m_);
  // The group is compared by address only and never dereferenced. Given-up entries of other groups
  // stay, even under the same service name.
  std::erase_if(entries_, [&](const auto& kv) {
    return kv.second.group == group && kv.second.status.state == SessionState::GivenUp;
  });
}

SessionsSnapshot SessionBoard::Snapshot() const {
  SessionsSnapshot out;
  misc::MutexLock lk(m_);
  out.configured = configured_;
  out.startError = startError_;
  // Configured services come first and appear even without connections; their empty instance list
  // then keeps the snapshot from being ready. Tracked services that were not configured follow.
  std::vector<std::string> names = services_;
  for (const auto& [conn, e] : entries_) {
    if (std::find(names.begin(), names.end(), e.service) == names.end()) names.push_back(e.service);
  }
  for (const auto& name : names) {
    ServiceStatus& s = out.services.emplace_back();
    s.service = name;
    if (auto it = lastRegistration_.find(name); it != lastRegistration_.end()) s.lastRegistration = it->second;
    for (const auto& [conn, e] : entries_) {
      if (e.service == name) s.instances.push_back(e.status);
    }
    // Besides giving a steady order, this puts equal instance names side by side, which the
    // per-instance metric relies on to merge them. The order is textual: "10" comes before "2".
    std::stable_sort(s.instances.begin(), s.instances.end(),
                     [](const SessionStatus& a, const SessionStatus& b) { return a.instance < b.instance; });
  }
  return out;
}

std::string SessionBoard::SafeText(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    misc::MutexLock lk(m_);
    // Copied so that the text scanning runs without blocking state updates.
    secrets = secrets_;
  }
  return RedactSecrets(text, secrets);
}

SessionBoard& Sessions() {
  // Never deleted, so threads still running during process exit can use the board.
  static SessionBoard* b = new SessionBoard();
  return *b;
}

void SessionBoard::ResetForTesting() {
  misc::MutexLock lk(m_);
  services_.clear();
  configured_ = false;
  secrets_.clear();
  startError_.clear();
  entries_.clear();
  lastRegistration_.clear();
}

void ResetSessionsForTesting() { Sessions().ResetForTesting(); }

// ---- texts ----

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets, size_t max) {
  // what lies far beyond the bound is never shown: a long text from a peer
  // costs no more than a short one
  std::string out(text.substr(0, std::max<size_t>(max, 1) * 8));
  // user information of URLs: up to the last "@" of the authority part
  // (a password may hold "/"), which ends at a blank, a quote or a bracket
  for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
    const size_t start = at + 3;
    size_t end = out.find_first_of(" \t\r\n\"'<>`", start);
    if (end == std::string::npos) end = out.size();
    end = std::min(end, out.find_first_of("?#", start));
    const size_t amp = out.rfind('@', end == 0 ? 0 : end - 1);
    if (amp != std::string::npos && amp >= start) out.erase(start, amp + 1 - start);
  }
  // credentials of authorisation schemes
  const std::string lower = misc::ToLowerASCII(out);
  std::string redacted;
  size_t copied = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    for (std::string_view scheme : {std::string_view("basic "), std::string_view("bearer ")}) {
      // Lower-casing ASCII keeps the length, so positions in lower are valid in out, and the
      // scheme word is copied in its original case.
      if (lower.compare(i, scheme.size(), scheme) != 0) continue;
      const size_t token = i + scheme.size();
      size_t tokenEnd = token;
      while (tokenEnd < out.size() && !isBlank(out[tokenEnd]) && out[tokenEnd] != '"' && out[tokenEnd] != '\'') {
        ++tokenEnd;
      }
      if (tokenEnd == token) continue;
      // For "Bearer abc def" token is 7 and tokenEnd 10: "Bearer " and the marker are appended,
      // copied becomes 10, and " def" follows with the final append.
      redacted.append(out, copied, token - copied).append("[redacted]");
      copied = tokenEnd;
      // The loop's own increment then continues at tokenEnd.
      i = tokenEnd - 1;
      break;
    }
  }
  redacted.append(out, copied, std::string::npos);
  out = std::move(redacted);
  for (const auto& s : secrets) {
    // An empty string is found at every position, so replacing it would never end.
    if (s.empty()) continue;
    // The search resumes after the 10 characters of the marker; otherwise a secret such as "act",
    // which the marker contains, would be replaced forever.
    for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at + 10))
      out.replace(at, s.size(), "[redacted]");
  }
  std::replace_if(out.begin(), out.end(), isBlank, ' ');
  // Shortening comes after the replacements, so that this cut cannot split a secret and hide it
  // from the search. The bound is in bytes: with max 10, a longer ASCII text keeps 7 bytes and
  // gets "...".
  if (out.size() > max) {
    size_t cut = max > 3 ? max - 3 : 0;
    // not inside a UTF-8 sequence
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string ReadinessBody(const SessionsSnapshot& s, const std::optional<CertificateStatus>& cert) {
  nlohmann::json services = nlohmann::json::array();
  for (const ServiceStatus& svc : s.services) {
    nlohmann::json instances = nlohmann::json::array();
    for (const SessionStatus& i : svc.instances) {
      instances.push_back({{"instance", i.instance},
                           {"state", SessionStateName(i.state)},
                           {"since", timeOrNull(i.since)},
                           {"last_error", i.lastError}});
    }
    services.push_back({{"service", svc.service},
                        {"ready", svc.Ready()},
                        {"last_registration", timeOrNull(svc.lastRegistration)},
                        {"instances", std::move(instances)}});
  }
  nlohmann::json body = {{"ready", s.Ready()}, {"services", std::move(services)}};
  // The certificate key is present in both cases, as an object or null, whereas start_error
  // appears only when there is an error.
  if (cert) {
    body["certificate"] = {{"file", cert->file},
                           {"expires", cert->expires ? timeOrNull(*cert->expires) : nlohmann::json(nullptr)}};
  } else {
    body["certificate"] = nullptr;
  }
  if (!s.startError.empty()) body["start_error"] = s.startError;
  // texts from peers may not be UTF-8: such bytes are replaced, not thrown at
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- metrics ----

void AddSessionMetrics(metrics::Registry& reg, const SessionBoard& board) {
  using metrics::Collected;
  // The callback keeps a reference to the board, so the board must outlive the registry's use of
  // it. Each call takes a fresh snapshot.
  reg.AddCollected("orv_service_sessions_up", "Registered control sessions per enabled service.", metrics::Kind::Gauge,
                   {"service"}, [&board] {
                     std::vector<Collected::Sample> out;
                     // Binding the loop to a data member keeps the temporary snapshot alive until
                     // the loop ends; a reference returned by an accessor function might not.
                     for (const ServiceStatus& s : board.Snapshot().services) {
                       const auto up = std::count_if(
                           s.instances.begin(), s.instances.end(),
                           [](const SessionStatus& i) { return i.state == SessionState::Registered; });
                       out.push_back({{s.service}, static_cast<double>(up)});
                     }
                     return out;
                   });
  reg.AddCollected("orv_control_sessions_up", "Control sessions per server instance: 1 while registered.",
                   metrics::Kind::Gauge, {"service", "instance"}, [&board] {
                     std::vector<Collected::Sample> out;
                     for (const ServiceStatus& s : board.Snapshot().services) {
                       for (const SessionStatus& i : s.instances) {
                         const double up = i.state == SessionState::Registered ? 1 : 0;
                         // two connections of one name (the same service listed twice) make one series
                         if (!out.empty() && out.back().values[0] == s.service && out.back().values[1] == i.instance) {
                           // Comparing with the last sample is enough because the instances are
                           // sorted. Two registered connections of the same service and instance
                           // give 2, one registered and one retrying give 1.
                           out.back().value += up;
                         } else {
                           out.push_back({{s.service, i.instance}, up});
                         }
                       }
                     }
                     return out;
                   });
  reg.AddCollected("orv_control_last_registration_timestamp_seconds",
                   "When a control session of the service last registered (unix time; 0: never).", metrics::Kind::Gauge,
                   {"service"}, [&board] {
                     std::vector<Collected::Sample> out;
                     for (const ServiceStatus& s : board.Snapshot().services) {
                       // A service that has never registered still gets a sample, with the value
                       // 0.
                       out.push_back({{s.service}, unixSeconds(s.lastRegistration)});
                     }
                     return out;
                   });
}

}  // namespace orv::extenderutil
