// The target-access policy (see policy.cpp).
#pragma once

#include <string>
#include <vector>

#include "misc/error.hpp"

namespace orv::extender {

// Checks addresses against the allowed subnets (a non-empty list): every
// subnet must parse, and every address, in turn, must lie in one of them; the
// first that does not decides. `addrs` are the address texts the messages
// show, `requested` the dial's address.
Error CheckAllowedSubnets(const std::vector<std::string>& subnets, const std::vector<std::string>& addrs,
                          const std::string& requested);

}  // namespace orv::extender
