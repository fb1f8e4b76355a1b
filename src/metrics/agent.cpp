/*
 * Holds the agent's single set of metrics and the functions that update it. The first call to
 * agent() builds the registry, its families and the children for the known label values; later
 * calls use the same object. Dial and relay updates go through references and pointers looked up
 * during construction, so they take no family lock unless a kind or reason is not in the lists,
 * which falls back to With(). Log drop counts and process figures are not stored here: callbacks
 * fetch them while the registry renders.
 */
#include "metrics/agent.hpp"

#include <array>

#include "metrics/process.hpp"
#include "misc/mutex.hpp"
#include "misc/stdlog.hpp"
#include "syslogmodel/conn.hpp"

namespace orv::metrics {
namespace {

// Both sizes come from the arrays in the header, so a kind or reason added there gets its children
// and its slot in the pointer tables without a change here.
constexpr size_t kKinds = std::size(kRelayKinds);
constexpr size_t kReasons = std::size(kRelayEndReasons);

// Dials take milliseconds on a near network and up to tens of seconds when a
// target or the server is slow to answer.
const std::vector<double> kDialBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};

size_t indexOf(std::string_view v, const std::string_view* names, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (names[i] == v) return i;
  }
  // n means not found, so callers must compare the result with n before they use it as an index.
  return n;
}

// The process figures of this scrape: one reading serves the families of
// one scrape (a process with many descriptors has a long list to count).
std::optional<ProcessFigures> processFigures() {
  // The mutex stays held during the read, so a second scrape arriving meanwhile waits and can then
  // use the same reading instead of walking the descriptor list again.
  static misc::Mutex m;
  static std::chrono::steady_clock::time_point at GUARDED_BY(m);
  static std::optional<ProcessFigures> last GUARDED_BY(m);
  misc::MutexLock lk(m);
  const auto now = std::chrono::steady_clock::now();
  // A reading 100 ms old is used again, one 300 ms old is replaced. A failed read leaves last
  // empty, which makes the next call try again whatever the age.
  if (!last || now - at > std::chrono::milliseconds(250)) {
    last = ReadProcessFigures();
    at = now;
  }
  return last;
}

// One process figure as the sample of its family (none when /proc cannot be
// read, or when the figure is unknown).
template <class F>
std::function<std::vector<Collected::Sample>()> processFigure(F pick) {
  return [pick] {
    std::vector<Collected::Sample> out;
    if (auto p = processFigures()) {
      const double v = pick(*p);
      // An unknown figure is negative, such as the -1 of a descriptor count that could not be
      // taken. Without this test it would be shown as a real value; the family's HELP and TYPE
      // lines appear either way.
      if (v >= 0) out.push_back({{}, v});
    }
    return out;
  };
}

// The families, made once in the order they are shown.
struct Agent {
  // reg must stay the first member: members are initialised in declaration order, and the
  // references below are bound to families that reg creates. For the same reason each family comes
  // before the children taken from it. The order of these calls is also the order of the output.
  Registry reg;
  Family<Gauge>& build = reg.Add<Gauge>("orv_build_info", "The agent's build: always 1.",
                                        {"version", "git_version", "build_date", "variant"});
  Family<Counter>& reconnects = reg.Add<Counter>(
      "orv_control_reconnects_total", "Control sessions started again after one ended or failed.", {"service"});
  Family<Counter>& dials = reg.Add<Counter>("orv_dials_total", "Dial requests by outcome.", {"outcome"});
  Counter& dialsConnected = dials.With({"connected"});
  Counter& dialsFailed = dials.With({"failed"});
  HistogramFamily& dialTime = reg.AddHistogram(
      "orv_dial_duration_seconds", "Time from a dial request to its answer, by outcome.", {"outcome"}, kDialBounds);
  Histogram& dialTimeConnected = dialTime.With({"connected"});
  Histogram& dialTimeFailed = dialTime.With({"failed"});
  Family<Gauge>& relays = reg.Add<Gauge>("orv_relays_open", "Relayed connections open.", {"kind"});
  Family<Counter>& ended = reg.Add<Counter>("orv_relays_ended_total", "Relayed connections ended, by why they ended.",
                                            {"kind", "reason"});
  // Filled by the constructor and indexed by position in kRelayKinds and kRelayEndReasons, so an
  // update needs no search through the children.
  std::array<Gauge*, kKinds> open{};
  std::array<std::array<Counter*, kReasons>, kKinds> endedBy{};
  Family<Counter>& bytes = reg.Add<Counter>("orv_relayed_bytes_total", "Payload bytes relayed.", {"direction"});
  Counter& toTarget = bytes.With({"to_target"});
  Counter& toServer = bytes.With({"to_server"});
  Gauge& flows = reg.Add<Gauge>("orv_udp_flows_open", "UDP flows open (one target socket each).").With({});
  Family<Gauge>& certExpiry = reg.Add<Gauge>("orv_certificate_expiry_timestamp_seconds",
                                             "End of validity of the agent's certificate (unix time).", {"file"});
  Family<Counter>& upgrades = reg.Add<Counter>("orv_upgrades_total", "Remote upgrades by outcome.", {"outcome"});

  Agent() {
    // Looking up a child creates it, so the 3 kinds and the 3 x 5 pairs of kind and reason show at
    // 0 before the first relay.
    for (size_t k = 0; k < kKinds; ++k) {
      open[k] = &relays.With({kRelayKinds[k]});
      for (size_t r = 0; r < kReasons; ++r) endedBy[k][r] = &ended.With({kRelayKinds[k], kRelayEndReasons[r]});
    }
    // The returned counters are not needed here; the calls are made to create the four series at
    // 0.
    for (const char* outcome : {"unpacked", "installed", "aborted", "rolled_back"}) upgrades.With({outcome});
    reg.AddCollected("orv_log_lines_dropped_total",
                     "Log lines dropped: the log writer's queue was full, or the syslog receiver did not read.",
                     Kind::Counter, {"reason"}, [] {
                       // Both totals are kept by other modules and read afresh at each render. The
                       // callback runs with the registry's lock held, so it must not add families
                       // or render the registry itself.
                       return std::vector<Collected::Sample>{
                           {{"queue_full"}, static_cast<double>(misc::LogLinesDropped())},
                           {{"syslog_busy"}, static_cast<double>(syslogmodel::DatagramsDropped())},
                       };
                     });
    reg.AddCollected("process_cpu_seconds_total", "User and system CPU time spent in seconds.", Kind::Counter, {},
                     processFigure([](const ProcessFigures& p) { return p.cpuSeconds; }));
    reg.AddCollected("process_open_fds", "Number of open file descriptors.", Kind::Gauge, {},
                     processFigure([](const ProcessFigures& p) { return static_cast<double>(p.openFds); }));
    reg.AddCollected("process_max_fds", "Maximum number of open file descriptors.", Kind::Gauge, {},
                     processFigure([](const ProcessFigures& p) { return static_cast<double>(p.maxFds); }));
    reg.AddCollected("process_virtual_memory_bytes", "Virtual memory size in bytes.", Kind::Gauge, {},
                     processFigure([](const ProcessFigures& p) { return p.virtualBytes; }));
    reg.AddCollected("process_resident_memory_bytes", "Resident memory size in bytes.", Kind::Gauge, {},
                     processFigure([](const ProcessFigures& p) { return p.residentBytes; }));
    reg.AddCollected("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                     Kind::Gauge, {}, processFigure([](const ProcessFigures& p) { return p.startTime; }));
    reg.AddCollected("process_threads", "Number of OS threads in the process.", Kind::Gauge, {},
                     processFigure([](const ProcessFigures& p) { return static_cast<double>(p.threads); }));
  }
};

Agent& agent() {
  // Built on first use, with concurrent first callers waiting for the constructor to finish. The
  // object is never deleted, so references handed out stay valid for threads and destructors that
  // still run while the process exits.
  static Agent* a = new Agent();
  return *a;
}

}  // namespace

Registry& Default() { return agent().reg; }

void SetBuildInfo(std::string_view version, std::string_view gitVersion, std::string_view buildDate,
                  std::string_view variant) {
  // The build values are the labels, so a second call with other values would add another series
  // at 1 beside the first.
  agent().build.With({version, gitVersion, buildDate, variant}).Set(1);
}

Family<Counter>& Reconnects() { return agent().reconnects; }

void DialEnded(bool connected, std::chrono::steady_clock::time_point started) {
  Agent& a = agent();
  // The steady clock does not follow changes of the system time. A dial that took 30 ms gives 0.03
  // and lands in the bucket with bound 0.05.
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  (connected ? a.dialsConnected : a.dialsFailed).Inc();
  (connected ? a.dialTimeConnected : a.dialTimeFailed).Observe(took);
}

// Each call needs one later RelayEnded with the same kind, or the gauge of open relays stays too
// high.
void RelayOpened(std::string_view kind) {
  Agent& a = agent();
  // An unlisted kind gives k == kKinds, and With() then finds or makes a child for it.
  const size_t k = indexOf(kind, kRelayKinds, kKinds);
  (k < kKinds ? *a.open[k] : a.relays.With({kind})).Inc();
}

// The gauge goes down before the counter goes up, as two separate atomic updates, so a scrape in
// between may see the relay neither open nor ended.
void RelayEnded(std::string_view kind, std::string_view reason) {
  Agent& a = agent();
  const size_t k = indexOf(kind, kRelayKinds, kKinds);
  // The pointer table needs both indexes in range. For kind "tcp" with an unlisted reason the
  // gauge still goes through its pointer, while the counter comes from With().
  const size_t r = indexOf(reason, kRelayEndReasons, kReasons);
  (k < kKinds ? *a.open[k] : a.relays.With({kind})).Dec();
  (k < kKinds && r < kReasons ? *a.endedBy[k][r] : a.ended.With({kind, reason})).Inc();
}

Counter& BytesToTarget() { return agent().toTarget; }
Counter& BytesToServer() { return agent().toServer; }
Gauge& UdpFlows() { return agent().flows; }
Family<Gauge>& CertificateExpiry() { return agent().certExpiry; }
Family<Counter>& Upgrades() { return agent().upgrades; }

}  // namespace orv::metrics
