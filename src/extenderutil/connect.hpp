// Connection supervision. For every server service the agent serves, one
// handler task keeps one control connection per server instance alive: it
// starts the connections, restarts each with exponential back-off (2 s
// doubling to 60 s) when it ends or fails, gives a connection up after eleven
// consecutive failures, follows the set of server instances in HA mode through
// an InstanceResolver, and keeps a process-wide registry of the live instances
// (application id → protocol, cookie, instance) for the status reports.
//
// The supervisor knows nothing of the protocol spoken on a connection: it
// drives connections only through ClientConnection and creates them through a
// ClientConnectionFactory. What it does with each instance goes to the session
// board (sessions.hpp). All waiting goes through the clock seam
// (platform::Sleep), so tests run the back-off sequences on a FakeClock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extenderutil/resolver.hpp"
#include "misc/error.hpp"
#include "misc/mutex.hpp"
#include "netx/cookie.hpp"
#include "platform/asio.hpp"
#include "platform/clock.hpp"

namespace orv::extenderutil {

// One control connection to one server instance, driven by the supervisor.
// Every operation may be called from the handler task while Run is in
// progress on another task (and another thread).
class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  // The supervisor has given up on, or dropped, this instance: end a live
  // session so that a running Run returns. May end the process.
  virtual void Fail() = 0;
  // The cookie to present to the load balancer now; nothing if none.
  virtual std::optional<netx::Cookie> GetSessionCookie() = 0;
  // Connects, registers and serves until the connection ends. Returns an
  // error when no session could be established, no error when an
  // established session ended.
  virtual awaitable<Error> Run() = 0;
  // Use this cookie from now on (also for a live session).
  virtual void SetSessionCookie(std::optional<netx::Cookie> cookie) = 0;
  // Sends a status update over the live session, if there is one; errors are
  // only logged.
  virtual awaitable<void> StatusUpdate(std::string text) = 0;
};

class ClientConnectionFactory {
 public:
  virtual ~ClientConnectionFactory() = default;
  // serviceIdentifier: the instance's application id ("1" outside HA mode);
  // cookie: its load-balancer cookie, if any.
  virtual std::shared_ptr<ClientConnection> NewClientConnection(std::string serviceIdentifier,
                                                                std::optional<netx::Cookie> cookie) = 0;
};

// One per service.
struct ClientConnectParameters {
  // Present exactly in HA mode.
  std::shared_ptr<InstanceResolver> Resolver;
  // How often the instances are re-resolved (HA mode only).
  platform::Duration CookieRefreshInterval{};
  std::shared_ptr<ClientConnectionFactory> Factory;
  // Service name recorded in the registry ("extender-service", "ssh-proxy", ...).
  std::string Protocol;
  // The service as operators see it (the session board, health and
  // metrics): the service of the endpoint, which Protocol is not in every
  // settings style. Empty: Protocol.
  std::string Service{};
};

// A copy of the fields of a clientInstance (the connection object is shared).
struct ClientInstanceSnapshot {
  std::string serviceIdentifier;
  std::shared_ptr<ClientConnection> conn;
  bool running = false;
  unsigned errorCount = 0;
  platform::Deadline nextRetry{};  // zero: none
};

// The queue on which a finished Run task reports to its handler (no buffer:
// the task waits until the handler takes the value). Defined in connect.cpp.
struct DoneQueue;

// One server instance of a service, owned by the service's handler task. The
// fields below `m` are touched by the handler and by the instance's Run task,
// always under `m`.
class clientInstance : public std::enable_shared_from_this<clientInstance> {
 public:
  clientInstance(std::string serviceIdentifier, std::shared_ptr<ClientConnection> conn);
  ~clientInstance();
  clientInstance(const clientInstance&) = delete;
  clientInstance& operator=(const clientInstance&) = delete;

  const std::string serviceIdentifier;
  const std::shared_ptr<ClientConnection> conn;

  misc::Mutex m;
  bool running GUARDED_BY(m) = false;                                 // a Run call is in progress
  unsigned errorCount GUARDED_BY(m) = 0;                              // consecutive failures
  platform::Deadline nextRetry GUARDED_BY(m) = platform::Deadline{};  // when the next Run may start; zero: none

  // Back-off; `m` must be held. Adds n to errorCount; up to 10 failures the
  // delay is 2^errorCount seconds capped at 60 (logged), from 11 on it is 0
  // (not logged); nextRetry = now + delay.
  void incErrorCountLocked(unsigned n) REQUIRES(m);
  // Marks the instance running and starts a task on `ex` that runs
  // conn->Run(), applies the back-off when it returns and then puts one value
  // on `done`.
  void start(const asio::any_io_executor& ex, std::shared_ptr<DoneQueue> done);
  unsigned getErrorCount();
  // Zero while a Run is in progress, nextRetry otherwise.
  platform::Deadline getNextRetry();
  ClientInstanceSnapshot snapshot();
};

// ---- Process-wide registry of the live HA instances (all services) ----

struct ClientInfo {
  std::string Protocol;
  std::string CookieValue;                // "name=value", empty when the instance has no cookie
  ClientInstanceSnapshot ClientInstance;  // taken when the entry was stored
};

// Stores (or replaces) the entry of the instance's application id.
void StoreAppId(clientInstance& instance, const std::string& protocol, const std::optional<netx::Cookie>& cookie);
void DeleteAppId(const std::string& appID);
// "%d [%s]": the number of entries of `protocol` and their cookies joined by
// "," ("No cookie" for an entry without one), in no particular order; "0"
// when there is none.
std::string FormatAppIds(const std::string& protocol);
// A copy of every entry, taken under the registry lock (for the periodic
// status reports: ClientInstance.serviceIdentifier and ClientInstance.conn).
std::map<std::string, ClientInfo> SnapshotAppIds();
void ResetAppIdsForTesting();

// The service identifier and connection of every clientInstance that exists,
// in either mode (the registry above holds HA instances only), in no
// particular order: what the periodic status reports go to. An instance is
// listed from its construction to its destruction; one that has been given up
// has a failed connection, on which a status update does nothing.
std::vector<std::pair<std::string, std::shared_ptr<ClientConnection>>> LiveConnections();

// ---- Supervision ----

// Starts one handler task per element on the process's I/O runtime and
// returns at once. The handlers never end (without a resolver a handler ends
// the process when its only connection has been given up).
void Connect(std::vector<ClientConnectParameters> params);
// The same on the given executor (tests run handlers on their own io_context).
void Connect(std::vector<ClientConnectParameters> params, const asio::any_io_executor& ex);

// Called once by every handler when it starts: starts that service's periodic
// status-reporting task and returns at once. Unset: nothing is started.
void SetStatusReportingStarter(std::function<void()> starter);

// Ends the process after the last connection of a service without resolver
// has been given up. The default logs the message at FATAL (exit status 1).
// A hook that returns makes the handler end (tests). nullptr restores the
// default.
using ProcessExitHook = std::function<void(const std::string& message)>;
void SetProcessExitHookForTesting(ProcessExitHook hook);

// What a handler is about to wait for, reported just before each wait.
struct HandlerPass {
  std::string Protocol;
  platform::Deadline Wake;         // retry timer
  platform::Deadline NextRefresh;  // refresh timer
  std::vector<ClientInstanceSnapshot> Instances;
  size_t Reports = 0;  // values taken from finished Run tasks so far
};
void SetHandlerPassObserverForTesting(std::function<void(const HandlerPass&)> observer);

// Makes every live handler fail the connections of its instances, wait for
// their Run tasks to report back, and end.
void StopHandlersForTesting();

}  // namespace orv::extenderutil
