// Status messages: host statistics, disk thresholds, open connections and
// build data, sent on the control connection.
#include <mutex>
#include <set>

#include "extender/client.hpp"
#include "extender/status.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "extenderutil/connect.hpp"
#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "misc/stats.hpp"
#include "misc/statusfmt.hpp"
#include "misc/timefmt.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"
#include "version/version.hpp"

namespace orv::extender {

namespace proto = extender_protocol;

// Gathers host statistics, disk thresholds and client parameters into one status record, encodes
// it and writes it to the control connection. BuildStatusMessage does the blocking part, so
// SendStatusMessage runs it away from the I/O threads and adds the container images afterwards.
// The StatusUpdate, StatusSuccess, StatusAborted and StatusRolledBack wrappers differ in the kind
// they pass and in the upgrade counter they raise. startStatusReporting calls StatusUpdate with an
// empty text on a timer, and a shared set of pending connections keeps its reports from piling up
// on one connection.
int64_t ParseThreshold(std::string_view text) {
  const misc::ThresholdValue r = misc::ParseThresholdValue(text);
  // The parser supplies a usable value in every case. The kind only decides what is logged, so a
  // bad threshold text never stops a report.
  switch (r.kind) {
    case misc::ThresholdValue::Kind::LowerGB:
      logging::Errorf("Invalid syntax \"%s\". Did you mean GB?", text);
      return r.value;
    case misc::ThresholdValue::Kind::LowerTB:
      logging::Errorf("Invalid syntax \"%s\". Did you mean TB?", text);
      return r.value;
    case misc::ThresholdValue::Kind::ParseError:
      logging::Errorf("Failed to parse threshold: %s", r.parseError);
      return r.value;
    case misc::ThresholdValue::Kind::Ok: break;
  }
  logging::HalcorTrace(10, "Parsed threshold %d GB", r.value);
  return r.value;
}

namespace {

// Update gives an empty text, since a plain report carries no upgrade outcome.
const char* upgradeStatusText(StatusKind k) {
  switch (k) {
    case StatusKind::Success: return "SUCCESS";
    case StatusKind::Aborted: return "ABORTED";
    case StatusKind::RolledBack: return "ROLLED_BACK";
    case StatusKind::Update: break;
  }
  return "";
}

}  // namespace

// Blocks while the statistics are read, so call it where blocking is allowed. Without statistics
// there is no partial record: the error goes back to the caller.
Result<proto::StatusMessageRequest_v6> BuildStatusMessage(Client& c, const StatusSettings& s, const std::string& text,
                                                          StatusKind kind) {
  const std::vector<std::string>& mounts = s.diskMounts;
  auto stats = misc::ResolveSystemStats(mounts);
  if (!stats) {
    logging::Errorf("failed to resolve system stats: %v", stats.error());
    return stats.error();
  }
  proto::StatusMessageRequest_v6 msg;
  const auto& p = c.Params();
  msg.ClientID = p.ClientID;
  msg.ClientVersion = version::Version;
  msg.BuildDate = version::BuildDate;
  msg.Status = text;
  auto& d = msg.StatusDetails;

  // Parsed afresh for each report, so a malformed threshold is logged again every time.
  const auto thresholds = misc::MountThresholds(mounts, [](std::string_view t) { return ParseThreshold(t); });
  for (const auto& disk : stats->HardDisks) {
    const int64_t threshold = misc::ThresholdFor(thresholds, disk.Path);
    proto::MountPoints mp;
    mp.Path = disk.Path;
    mp.FreeDiskSpace = static_cast<int64_t>(disk.Free);
    mp.TotalDiskSpace = static_cast<int64_t>(disk.Total);
    mp.AlertThresholdInGB = threshold;
    d.DiskMountStatuses.push_back(mp);
    // threshold × 2^30, saturating
    const int64_t limit = threshold > (INT64_MAX >> 30) ? INT64_MAX
                                                        : (threshold < (INT64_MIN >> 30) ? INT64_MIN : threshold << 30);
    // The limit is in bytes and inclusive: a threshold of 5 gives 5 × 2^30 = 5368709120, and
    // exactly that much free space already warns. The warning is local; the server gets the free
    // space and the threshold in GB.
    if (static_cast<int64_t>(disk.Free) <= limit) {
      logging::Warningf("Disk Space is running Low for %s: %s", disk.Path, misc::FormatBytesAsString(disk.Free));
    }
  }
  d.AvailableMemory = static_cast<int64_t>(stats->VirtualMemory.Free);
  d.TotalMemory = static_cast<int64_t>(stats->VirtualMemory.Total);
  d.HostOS = misc::HostOSText(stats->Host);
  d.HostID = stats->Host.HostID;
  d.HostName = stats->Host.Hostname;
  d.HostArch = stats->Host.KernelArch;
  d.HostPlatform = misc::HostPlatformText(stats->Host);
  d.ActiveConnections = static_cast<int64_t>(c.numActiveTargetConnections());
  const auto now = platform::Now();
  // ExtenderStartTimeUTC has to be in whole seconds since the same epoch as now. With a start of
  // 1000 and a clock at 1090.7, the cast drops the fraction and the uptime is 90.
  d.ExtenderUptime = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() -
                     p.ExtenderStartTimeUTC;
  d.SSHProxies = extenderutil::FormatAppIds("ssh-proxy");
  d.RDPProxies = extenderutil::FormatAppIds("rdp-proxy");
  d.SSHBastions = extenderutil::FormatAppIds("ssh-mitm");
  d.RDPBastions = extenderutil::FormatAppIds("rdp-mitm");
  d.ExtenderServices = extenderutil::FormatAppIds("extender-service");
  d.ClientVersion = version::Version;
  d.BuildDate = version::BuildDate;
  d.GitVersion = version::GitVersion;
  d.MaxInstances = s.maxInstances;
  d.CookieRefreshInterval = s.cookieRefreshInterval;
  d.StatusDetailsRefreshInterval = s.reportingInterval;
  d.StatusMessage = text;
  d.UpgradeStatus = upgradeStatusText(kind);
  // Only upgrade outcomes carry a time; it is the same instant the uptime was computed from.
  if (kind != StatusKind::Update) d.UpgradeTimestamp = misc::FormatRFC3339(now, true);
  d.DockerVersion = p.DockerVersion;
  // ContainerImagesInUse: asked of the container engine by SendStatusMessage
  return msg;
}

awaitable<Error> Client::SendStatusMessage(std::string text, StatusKind kind) {
  // Keeps the client alive across the suspensions below; the blocking task holds its own copy
  // because it uses the client on another thread.
  auto self = shared_from_this();
  // host statistics read files and file systems: off the I/O threads
  auto built = co_await platform::RunBlocking(
      [self, text, kind] { return BuildStatusMessage(*self, CurrentStatusSettings(), text, kind); });
  if (!built) co_return built.error();
  // Must come before Marshal, or the encoded record would lack the images.
  built->StatusDetails.ContainerImagesInUse = co_await containerImagesInUse();
  auto enc = secsh::Marshal(*built);
  if (!enc) {
    Error e = Errorf("failed to encode status message request: %v", enc.error());
    logging::Errorf(e);
    co_return e;
  }
  if (text.empty()) {
    logging::Debugf("Sending periodic status message");
  } else {
    logging::Debugf("Sending status [%s]: %s", upgradeStatusText(kind), text);
  }
  // The encoded buffer is a local of this coroutine, so it stays valid until the write has
  // finished.
  if (Error e = co_await trans_->WriteControlMessage(proto::MSG_STATUS_MESSAGE_REQUEST, enc->View())) {
    Error out = Errorf("failed to send status message request: %v", e);
    logging::Errorf(out);
    co_return out;
  }
  co_return Error();
}

namespace {

// Logs the failure here so that callers can drop the returned error.
awaitable<Error> sendLogged(Client& c, std::string text, StatusKind kind) {
  Error e = co_await c.SendStatusMessage(std::move(text), kind);
  if (e) logging::Errorf(e);
  co_return e;
}

}  // namespace

awaitable<Error> Client::StatusUpdate(std::string text) {
  co_return co_await sendLogged(*this, std::move(text), StatusKind::Update);
}
awaitable<Error> Client::StatusSuccess(std::string text) {
  // Counted before the send, so the outcome is in the metrics even if the report never reaches the
  // server.
  metrics::Upgrades().With({"installed"}).Inc();
  co_return co_await sendLogged(*this, std::move(text), StatusKind::Success);
}
awaitable<Error> Client::StatusAborted(std::string text) {
  // Upgrade offers that are refused before any part arrives are reported through here too, and so
  // count as aborted.
  metrics::Upgrades().With({"aborted"}).Inc();
  co_return co_await sendLogged(*this, std::move(text), StatusKind::Aborted);
}
awaitable<Error> Client::StatusRolledBack(std::string text) {
  metrics::Upgrades().With({"rolled_back"}).Inc();
  co_return co_await sendLogged(*this, std::move(text), StatusKind::RolledBack);
}

awaitable<void> startStatusReporting() {
  // Read once: a later SetStatusSettings changes what the reports contain, but not the pace of
  // this loop.
  const int64_t interval = CurrentStatusSettings().reportingInterval;
  if (interval <= 0) {
    logging::Debugf("Status reporting is disabled");
    co_return;
  }
  // Each instance's report is a task of its own, so that a connection whose
  // writes are stuck (a server that stopped reading) holds up neither the
  // loop nor the other instances; it gets no second report while its last
  // one is still on its way.
  struct Pending {
    misc::Mutex m;
    std::set<const void*> conns GUARDED_BY(m);  // held by their report tasks meanwhile
  };
  // Shared with the report tasks, which may still be running after this loop has returned.
  auto pending = std::make_shared<Pending>();
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Sleeping first puts the first report one full interval after the start.
    if (!co_await platform::Sleep(std::chrono::seconds(interval))) co_return;
    logging::Debugf("Sending status report");
    // every connection of every service, HA or not (the HA registry alone
    // would leave a single-instance agent without periodic reports); copied
    // under the lock, sent without it
    for (const auto& [serviceIdentifier, conn] : extenderutil::LiveConnections()) {
      logging::Debugf("Service identifier: %s", serviceIdentifier);
      if (!conn) continue;
      {
        // This scope ends before the task is spawned, as the task takes the same mutex to remove
        // its entry.
        misc::MutexLock lk(pending->m);
        // With an interval of 60 seconds and a write stuck for 150, the ticks at 60 and 120 skip
        // this connection and the one at 180 reports again.
        if (!pending->conns.insert(conn.get()).second) {
          logging::Debugf("Status report for %s skipped: the previous one is still being sent", serviceIdentifier);
          continue;
        }
      }
      asio::co_spawn(
          ex,
          [conn, pending]() -> awaitable<void> {
            // A failed send comes back as a value and is already logged, so the entry below is
            // removed then as well.
            co_await conn->StatusUpdate("");
            misc::MutexLock lk(pending->m);
            // The task still holds conn here, so the address cannot have been reused by a new
            // connection while it was in the set.
            pending->conns.erase(conn.get());
          },
          orv::detached);
    }
  }
}

}  // namespace orv::extender
