// The agent's own metrics, in one registry. Code elsewhere touches them with
// one-line increments; the server (metrics/server.hpp) renders them.
#pragma once

#include "metrics/metrics.hpp"

namespace orv::metrics {

Registry& Default();

// orv_control_sessions_up{service, instance}: registered control sessions.
Family<Gauge>& ControlSessionsUp();
// orv_control_reconnects_total{service}: control sessions started again.
Family<Counter>& Reconnects();
// orv_dials_total{outcome}: dial requests, "connected" or "failed".
Family<Counter>& Dials();
// orv_relays_open{kind}: relayed connections open, "tcp", "udp" or "carrier".
Family<Gauge>& OpenRelays();
// orv_relayed_bytes_total{direction}: payload bytes, "to_target" and "to_server".
Counter& BytesToTarget();
Counter& BytesToServer();
// orv_udp_flows_open: UDP flows (one target socket each) open.
Gauge& UdpFlows();
// orv_certificate_expiry_timestamp_seconds{file}: the agent's certificate's
// end of validity (unix seconds).
Family<Gauge>& CertificateExpiry();
// orv_upgrades_total{outcome}: remote upgrades, "unpacked", "aborted" or
// "rolled_back".
Family<Counter>& Upgrades();
// orv_log_lines_dropped_total{reason} ("queue_full", "syslog_busy") is read
// from the log writer and the syslog sockets when scraped.

}  // namespace orv::metrics
