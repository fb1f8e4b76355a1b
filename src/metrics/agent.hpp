// The agent's own metrics, in one registry. Code elsewhere touches them with
// one-line increments; the server (metrics/server.hpp) renders them. Every
// series an alert needs is there from the start: the children of every known
// label value are made with the registry, at 0.
#pragma once

#include <chrono>
#include <string_view>

#include "metrics/metrics.hpp"

namespace orv::metrics {

Registry& Default();

// orv_build_info{version, git_version, build_date, variant} 1: set once by
// the program (the build values live in the program's own translation unit).
void SetBuildInfo(std::string_view version, std::string_view gitVersion, std::string_view buildDate,
                  std::string_view variant);
// orv_control_reconnects_total{service}: control sessions started again.
Family<Counter>& Reconnects();
// A dial has been answered: orv_dials_total{outcome} ("connected" or
// "failed") and orv_dial_duration_seconds{outcome}, the time since `started`.
void DialEnded(bool connected, std::chrono::steady_clock::time_point started);
// Relays by kind ("tcp", "udp", "carrier"): orv_relays_open{kind}, and when
// one ends orv_relays_ended_total{kind, reason} with one of kRelayEndReasons.
void RelayOpened(std::string_view kind);
void RelayEnded(std::string_view kind, std::string_view reason);
inline constexpr std::string_view kRelayKinds[] = {"tcp", "udp", "carrier"};
// done: both directions ended by end of input (TCP); server_closed: the
// server closed the data connection; server_error: the data connection
// failed or carried what the agent could not read; target_error: the target
// connection failed; stopped: the agent was stopping.
inline constexpr std::string_view kRelayEndReasons[] = {"done", "server_closed", "server_error", "target_error",
                                                        "stopped"};
// orv_relayed_bytes_total{direction}: payload bytes, "to_target" and "to_server".
Counter& BytesToTarget();
Counter& BytesToServer();
// orv_udp_flows_open: UDP flows (one target socket each) open.
Gauge& UdpFlows();
// orv_certificate_expiry_timestamp_seconds{file}: the agent's certificate's
// end of validity (unix seconds).
Family<Gauge>& CertificateExpiry();
// orv_upgrades_total{outcome}: remote upgrades, "unpacked", "installed",
// "aborted" or "rolled_back".
Family<Counter>& Upgrades();
// orv_log_lines_dropped_total{reason} ("queue_full", "syslog_busy") is read
// from the log writer and the syslog sockets when scraped, and the process
// figures (process_*) from /proc.

}  // namespace orv::metrics
