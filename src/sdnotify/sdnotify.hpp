// Service-manager notifications: the state lines ("READY=1", "STOPPING=1",
// "STATUS=...") that a service of Type=notify sends to the datagram socket
// named by $NOTIFY_SOCKET. A path, or "@name" for an abstract socket.
#pragma once

#include <string>
#include <string_view>

namespace orv::sdnotify {

// Sends `state` in one datagram. Returns "" when sent or when NOTIFY_SOCKET
// is unset or empty (not run by a service manager that listens), else the
// reason it could not be sent.
std::string Notify(std::string_view state);

// Sends "READY=1" (followed by "STATUS=<status>" when `status` is not empty,
// in the same datagram) the first time it is called in the process; later
// calls do nothing. Returns as Notify.
std::string NotifyReadyOnce(std::string_view status = {});

}  // namespace orv::sdnotify
