// What the connection supervisor needs of an HA instance resolver: the
// current instances of a service (application id → load-balancer cookie) and
// the check that a cookie still leads to its instance.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "misc/error.hpp"
#include "netx/cookie.hpp"
#include "platform/asio.hpp"

namespace orv::extenderutil {

using InstanceMap = std::map<std::string, std::optional<netx::Cookie>>;

class InstanceResolver {
 public:
  virtual ~InstanceResolver() = default;
  virtual awaitable<Result<InstanceMap>> ResolveHAInstances() = 0;
  // The cookie to use from now on, or ErrMismatchingAppID() when another
  // instance answered.
  virtual awaitable<Result<std::optional<netx::Cookie>>> VerifyHAInstance(std::string appID,
                                                                          std::optional<netx::Cookie> cookie) = 0;
};

// "mismatching appID", recognised by identity.
const Error& ErrMismatchingAppID();

}  // namespace orv::extenderutil
