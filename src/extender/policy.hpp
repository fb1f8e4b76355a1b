// The target-access policy (see policy.cpp): decisions on addresses alone,
// so that they are checked without sockets.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "misc/error.hpp"
#include "misc/ipfilter.hpp"
#include "platform/asio.hpp"

namespace orv::extender {

// Checks addresses against the allowed subnets (a non-empty list): every
// subnet must parse, and every address, in turn, must lie in one of them; the
// first that does not decides. `addrs` are the address texts the messages
// show, `requested` the dial's address.
Error CheckAllowedSubnets(const std::vector<std::string>& subnets, const std::vector<std::string>& addrs,
                          const std::string& requested);

// Resolves a host name to the address texts it stands for.
using ResolveFn = std::function<awaitable<Result<std::vector<std::string>>>(std::string host)>;

// The requested address of a dial against the allowed subnets (empty list,
// or a Carrier's dial: allowed); a name is resolved with `resolve` and every
// address it gives must be inside.
awaitable<Error> CheckRequestedTarget(const std::vector<std::string>& subnets, std::string address, bool carrier,
                                      const ResolveFn& resolve);

// The address a target socket is connected to: the target filter, then
// (unless `carrier`) the allowed subnets (empty list: allowed).
Error CheckConnectedPeer(const misc::IPFilter& ipf, const std::vector<std::string>& subnets,
                         const asio::ip::tcp::endpoint& peer, const std::string& requested, bool carrier);

}  // namespace orv::extender
