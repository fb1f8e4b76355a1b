// Parsers of what the container engine answers: the replies of its
// command-line program and of its API. Pure functions without I/O, so that
// they can be checked (and fuzzed) on their own.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "misc/error.hpp"

namespace orv::carrier {

// "Client: <v> Server: <v>" from the output of "version"; empty when the
// output has no versions or is longer than 2048 bytes.
std::string ResolveVersion(std::string_view output);
// The container ID of a look-up reply (one even-length hexadecimal ID, one
// line feed after it at most).
Result<std::string> ParseContainerID(std::string_view output);
// From "ps" lines "<id> <name>[,<name>...]": the IDs of the containers one of
// whose names is exactly `name`, one per line.
std::string SelectContainersNamed(std::string_view output, std::string_view name);
// The host port from the output of "port" ("3389/tcp -> 127.0.0.1:14000").
Result<uint16_t> ParseContainerPort(std::string_view output);
// Host ports of a "ps --format '{{.Ports}}'" listing.
std::set<int64_t> ResolveUsedPortsFromResponse(std::string_view output);
// True when the engine's standard error says the host port is taken.
bool IsContainerPortTakenError(std::string_view stderrText);
// The distinct non-empty lines of `output`, in first-seen order.
std::vector<std::string> DistinctLines(std::string_view output);

// The API version to speak: the engine's ("Api-Version" of its ping reply)
// when it is lower than the client's own, else the client's. Versions are
// dot-separated decimal numbers compared part by part; a part that is not a
// number counts as 0.
std::string NegotiateAPIVersion(std::string_view engineVersion, std::string_view clientVersion);
// The distinct image references of a container list reply
// ("/containers/json"), in first-seen order; entries without a string
// "Image" are skipped. An error when the body is not a JSON array.
Result<std::vector<std::string>> ImagesFromContainerList(std::string_view body);

}  // namespace orv::carrier
