// The agent's stop on SIGTERM or SIGINT, and SIGHUP.
#pragma once

namespace orv::agent {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (call it before
// any other thread starts, so every thread inherits the mask) and starts the
// thread that takes them. On the first stop signal the agent tells the
// service manager it is stopping (STOPPING=1), stops taking dials, lets the
// open relays finish for shutdown_grace_period_sec (default 10; 0: not at
// all), resets the targets of those left and closes their WebSockets with
// 1001, closes the control WebSockets with 1001 and exits 0. A second stop
// signal exits at once. SIGHUP (systemctl reload) changes nothing: settings
// are read at start only; it is logged and the agent runs on.
void HandleStopSignals();

}  // namespace orv::agent
