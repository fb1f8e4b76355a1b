// The target-access policy in one place: the requested address against the
// allowed subnets (its name resolved), and the address actually connected
// (TCP) or each UDP flow's peer against the target filter and the subnets.
#include "extender/policy.hpp"

#include <algorithm>

#include "extender/client.hpp"
#include "hostport/hostport.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "netx/lookup.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace orv::extender {

Error CheckAllowedSubnets(const std::vector<std::string>& subnets, const std::vector<std::string>& addrs,
                          const std::string& requested) {
  std::vector<misc::IPNet> nets;
  for (const auto& s : subnets) {
    auto n = misc::ParseCIDR(s);
    if (!n) {
      logging::Errorf("Failed to parse allowed subnet %s, rejecting access", s);
      return Error::New("Failed to parse allowed subnets");
    }
    nets.push_back(*n);
  }
  for (const auto& addr : addrs) {
    const misc::IP ip = misc::ParseIP(addr);
    const bool inside = !ip.empty() &&
                        std::any_of(nets.begin(), nets.end(), [&](const misc::IPNet& n) { return n.Contains(ip); });
    if (!inside) {
      logging::Errorf("Target %s (%s) does not match any allowed subnet %v", addr, requested, subnets);
      return Errorf("Target %s does not match any allowed subnet", addr);
    }
  }
  return Error();
}

awaitable<Error> CheckRequestedTarget(const std::vector<std::string>& subnets, std::string address, bool carrier,
                                      const ResolveFn& resolve) {
  if (subnets.empty() || carrier) co_return Error();
  const std::string host = hostport::Parse(address).host;
  boost::system::error_code lec;
  const auto literal = asio::ip::make_address(host, lec);
  if (!lec) co_return CheckAllowedSubnets(subnets, {literal.to_string()}, address);
  auto resolved = co_await resolve(host);
  if (!resolved) {
    logging::Errorf("Failed to resolve target %s, rejecting access", host);
    co_return Errorf("Failed to resolve target %s", host);
  }
  co_return CheckAllowedSubnets(subnets, *resolved, address);
}

Error CheckConnectedPeer(const misc::IPFilter& ipf, const std::vector<std::string>& subnets,
                         const asio::ip::tcp::endpoint& peer, const std::string& requested, bool carrier) {
  // the address actually connected: the target filter (its own checks of
  // loopback, local and listed addresses) ...
  if (Error e = ipf.Check(peer.data(), static_cast<socklen_t>(peer.size()))) return e;
  const std::string ipText = peer.address().to_string();
  // ... and, for all but the Carrier's dials, the allowed subnets, as the
  // name may have resolved differently the second time
  if (carrier || subnets.empty()) return Error();
  // the peer is shown in its canonical text
  return CheckAllowedSubnets(subnets, {misc::ParseIP(ipText).String()}, requested);
}

awaitable<Error> Client::isConnectionToTargetHostAllowed(std::string address, bool carrier) {
  static const ResolveFn resolve = [](std::string host) -> awaitable<Result<std::vector<std::string>>> {
    auto found = co_await netx::Lookup(std::move(host), "0");
    if (!found) co_return found.error();
    std::vector<std::string> out;
    for (const auto& ep : *found) out.push_back(ep.address().to_string());
    co_return out;
  };
  co_return co_await CheckRequestedTarget(AllowedSubnets(), std::move(address), carrier, resolve);
}

Error Client::checkConnectedPeer(const asio::ip::tcp::endpoint& peer, const std::string& requested, bool carrier) {
  // (the subnets are only read when they are needed)
  return CheckConnectedPeer(ipf_, carrier ? std::vector<std::string>{} : AllowedSubnets(), peer, requested, carrier);
}

}  // namespace orv::extender
