// The agent's stop on SIGTERM or SIGINT.
#pragma once

namespace orv::agent {

// Blocks SIGTERM and SIGINT in the calling thread (call it before any other
// thread starts, so every thread inherits the mask) and starts the thread
// that takes them. On the first signal the agent stops taking dials, lets
// the open relays finish for shutdown_grace_period_sec (default 10; 0: not
// at all), resets the targets of those left and closes their WebSockets
// with 1001, closes the control WebSockets with 1001 and exits 0. A second
// signal exits at once.
void HandleStopSignals();

}  // namespace orv::agent
