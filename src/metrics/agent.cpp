/*
 * Builds the agent's metric families in a single object and hands out references to them. The
 * accessors at the end go through agent(), so whichever is called first constructs the whole set,
 * and a scrape shows all the families even if nothing has touched them yet. Values are pushed in
 * by callers through these references, except the dropped-line counts, which are pulled from their
 * owners during rendering.
 */
#include "metrics/agent.hpp"

#include "misc/stdlog.hpp"
#include "syslogmodel/conn.hpp"

namespace orv::metrics {
namespace {

// The families, made once in the order they are shown.
struct Agent {
  // Must stay the first member: the initializers below call reg.Add, and members are initialized
  // in declaration order.
  Registry reg;
  Family<Gauge>& sessions = reg.Add<Gauge>("orv_control_sessions_up", "Registered control sessions.",
                                           {"service", "instance"});
  Family<Counter>& reconnects =
      reg.Add<Counter>("orv_control_reconnects_total", "Control sessions started again after one ended or failed.",
                       {"service"});
  Family<Counter>& dials = reg.Add<Counter>("orv_dials_total", "Dial requests by outcome.", {"outcome"});
  Family<Gauge>& relays = reg.Add<Gauge>("orv_relays_open", "Relayed connections open.", {"kind"});
  Family<Counter>& bytes = reg.Add<Counter>("orv_relayed_bytes_total", "Payload bytes relayed.", {"direction"});
  // Making both children here lets callers add bytes without the lock and search in With(), and
  // shows both directions as 0 before any traffic.
  Counter& toTarget = bytes.With({"to_target"});
  Counter& toServer = bytes.With({"to_server"});
  // With no label names there is a single child, keyed by an empty list and rendered without
  // braces.
  Gauge& flows = reg.Add<Gauge>("orv_udp_flows_open", "UDP flows open (one target socket each).").With({});
  Family<Gauge>& certExpiry = reg.Add<Gauge>("orv_certificate_expiry_timestamp_seconds",
                                             "End of validity of the agent's certificate (unix time).", {"file"});
  Family<Counter>& upgrades = reg.Add<Counter>("orv_upgrades_total", "Remote upgrades by outcome.", {"outcome"});

  Agent() {
    reg.AddCollected("orv_log_lines_dropped_total",
                     "Log lines dropped: the log writer's queue was full, or the syslog receiver did not read.",
                     Kind::Counter, {"reason"}, [] {
                       // Runs during Render() with the registry's mutex held, so it must not add
                       // families or render the same registry.
                       return std::vector<Collected::Sample>{
                           {{"queue_full"}, static_cast<double>(misc::LogLinesDropped())},
                           {{"syslog_busy"}, static_cast<double>(syslogmodel::DatagramsDropped())},
                       };
                     });
  }
};

// Allocated once and never deleted, so the references handed out stay usable by threads still
// running while the process exits.
Agent& agent() {
  static Agent* a = new Agent();
  return *a;
}

}  // namespace

Registry& Default() { return agent().reg; }
Family<Gauge>& ControlSessionsUp() { return agent().sessions; }
Family<Counter>& Reconnects() { return agent().reconnects; }
Family<Counter>& Dials() { return agent().dials; }
Family<Gauge>& OpenRelays() { return agent().relays; }
Counter& BytesToTarget() { return agent().toTarget; }
Counter& BytesToServer() { return agent().toServer; }
Gauge& UdpFlows() { return agent().flows; }
Family<Gauge>& CertificateExpiry() { return agent().certExpiry; }
Family<Counter>& Upgrades() { return agent().upgrades; }

}  // namespace orv::metrics
