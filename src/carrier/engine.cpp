/*
 * Drives the container engine's program and turns its text output into container references, free
 * ports and image lists. The methods of Engine reach the program through Run, which starts the
 * configured binary with RunChild; its failOnError flag decides whether a failing command comes
 * back as an error or as empty output. ResolveContainer goes from a name to an ID and on to a
 * published port. The free functions need no Engine, and ResolveDockerVersion runs the program
 * itself, blocking its thread.
 */
#include "carrier/engine.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "carrier/childproc.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "misc/process.hpp"
#include "misc/strings.hpp"
#include "platform/clock.hpp"

namespace orv::carrier {

awaitable<CommandOutput> Engine::Run(bool failOnError, std::vector<std::string> args,
                                     std::chrono::nanoseconds timeout) const {
  CommandOutput r;
  struct stat st {};
  // Checked for each command, so a binary removed after start-up gives this error whatever
  // failOnError says.
  if (s_.BinaryPath.empty() || ::stat(s_.BinaryPath.c_str(), &st) != 0) {
    r.error = Errorf("Docker command '%s' is missing", s_.BinaryPath);
    co_return r;
  }
  logging::Infof("Running command '%s: %v'", s_.BinaryPath, args);
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(s_.BinaryPath);
  for (auto& a : args) argv.push_back(std::move(a));
  ChildOptions o;
  o.timeout = timeout;
  auto res = co_await RunChild(std::move(argv), o);
  // Covers a program that cannot be started, exits non-zero, dies by a signal or runs out of time.
  // Without failOnError both error and out stay empty and only err is filled, so such callers must
  // judge by the missing output.
  if (res.error) {
    if (failOnError) {
      logging::Errorf("cmd.Run() failed with %s: %s", res.error, res.stderr_text);
      r.err = std::move(res.stderr_text);
      r.error = res.error;
      co_return r;
    }
    logging::Warningf("Command failed, but will continue");
    r.err = std::move(res.stderr_text);
    co_return r;
  }
  logging::Debugf("out:\n%s", res.stdout_text);
  r.out = std::move(res.stdout_text);
  co_return r;
}

awaitable<Error> Engine::CheckVersion() const {
  if (s_.BinaryPath.empty()) {
    co_return Error::New(
        "Docker binary path not defined, please check your settings in /opt/orvane/etc/carrier-config.toml");
  }
  auto r = co_await Run(true, {"version"});
  if (r.error) co_return r.error;
  logging::Debugf("Found Docker version: %s", r.out);
  co_return Error();
}

awaitable<Error> Engine::CreateNetworkIfNotExists() const {
  auto probe = co_await Run(false, {"network", "inspect", std::string(kNetworkName)});
  if (probe.error) co_return probe.error;
  const std::string literal = nlohmann::json(probe.out).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A failed inspect leaves the output empty; its JSON literal is just two quotes, size 2, and the
  // network is created. The description of an existing network is far longer than 5.
  if (literal.size() > 5) {
    logging::Infof("Network 'kiosked' already exists, size: %d. Not creating.", literal.size());
    co_return Error();
  }
  const std::string& subnet = s_.Containers.SubnetCIDR;
  const std::string& range = s_.Containers.IPRangeCIDR;
  // Both prefixes are checked before the create command runs, so that a bad setting is logged
  // under its own name instead of surfacing as an engine failure.
  if (auto n = misc::ParseCIDR(subnet); !n) {
    logging::Errorf("Failed to parse docker_container_subnet_cidr: %s", n.error());
    co_return n.error();
  }
  if (auto n = misc::ParseCIDR(range); !n) {
    logging::Errorf("Failed to parse docker_container_ip_range_cidr: %s", n.error());
    co_return n.error();
  }
  auto created = co_await Run(true, {"network", "create", "--driver=bridge", "--subnet=" + subnet,
                                     "--ip-range=" + range, std::string(kNetworkName)});
  if (created.error) co_return created.error;
  logging::Infof("Created docker network: %s", created.out);
  co_return Error();
}

awaitable<Error> Engine::AttachNetwork(std::string network, std::string container) const {
  if (!s_.Containers.NetworkEnabled) co_return Error();
  auto r = co_await Run(true, {"network", "connect", network, container});
  if (r.error) co_return r.error;
  logging::Debugf("Connected to network: '%s'", network);
  co_return Error();
}

awaitable<Result<ContainerRef>> Engine::ResolveContainer(std::string name) const {
  // The engines' name filter matches patterns and substrings: the anchored
  // filter narrows the listing, and only an exact name is taken from it.
  auto r = co_await Run(true, {"ps", "-a", "--filter", "name=^" + name + "$", "--format", "{{.ID}} {{.Names}}"});
  if (r.error) {
    logging::Debugf("Cannot find container with name %s", name);
    co_return r.error;
  }
  auto id = ResolveContainerIDFromResponse(SelectContainersNamed(r.out, name));
  if (!id) co_return id.error();
  auto port = co_await ResolveContainerPort(*id);
  if (!port) co_return port.error();
  logging::Debugf("Found container %s with ID %s, port %d", name, *id, *port);
  co_return ContainerRef{*id, *port};
}

awaitable<Result<uint16_t>> Engine::ResolveContainerPort(std::string id) const {
  CommandOutput r;
  // Only a failing command is retried, with a pause after each failure; a reply that cannot be
  // parsed is returned as an error at once. When all attempts fail, the caller gets the last
  // error.
  for (int attempt = 0; attempt < kPortLookupAttempts; ++attempt) {
    r = co_await Run(true, {"port", id});
    if (!r.error) break;
    logging::Debugf("Container not found, retrying..");
    co_await platform::Sleep(kPortLookupPause);
  }
  if (r.error) co_return r.error;
  auto port = ParseContainerPort(r.out);
  if (!port) co_return port.error();
  logging::Debugf("Resolved container port %d", *port);
  co_return *port;
}

awaitable<Result<std::vector<uint16_t>>> Engine::FindFreePorts(uint16_t lowest, uint16_t highest) const {
  // No shell strips the single quotes, so they reach the engine as part of the format and come
  // back around each line of the reply.
  auto r = co_await Run(true, {"ps", "--format", "'{{.Ports}}'"});
  if (r.error) co_return r.error;
  const auto used = ResolveUsedPortsFromResponse(r.out);
  if (static_cast<int64_t>(used.size()) == static_cast<int64_t>(highest) - lowest + 1) {
    logging::Errorf("No available port");
    co_return Error::New("No available port");
  }
  std::vector<uint16_t> free;
  // The counter is wider than a port: a 16-bit one would wrap from 65535 to 0 and never pass a
  // highest of 65535.
  for (uint32_t p = lowest; p <= highest; ++p) {
    if (!used.count(p)) free.push_back(static_cast<uint16_t>(p));
  }
  co_return free;
}

awaitable<std::vector<std::string>> Engine::ListImagesInUse() const {
  auto r = co_await Run(false, {"ps", "--format={{ .Image }}"});
  // Set only when the binary is missing; a command that fails arrives here as empty output without
  // an error.
  if (r.error) {
    logging::Errorf("failed to list container images in use:%v", r.error);
    co_return std::vector<std::string>{};
  }
  co_return DistinctLines(r.out);
}

std::string ResolveDockerVersion(const std::string& path) {
  if (path.empty()) {
    logging::Errorf("Invalid docker binary path");
    return "";
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    logging::Errorf("Docker/podman binary not found: %s", path);
    return "";
  }
  misc::ProcessOptions o;
  o.timeout = std::chrono::seconds(60);
  auto r = misc::RunProcess({path, "version"}, o);
  if (r.error) {
    logging::Errorf("%s", r.error);
    return "";
  }
  return ResolveVersion(r.stdout_text);
}

Result<std::string> ResolveContainerIDFromResponse(std::string_view output) {
  // The parser sees the reply as it came. The newline is cut afterwards for the log text, and so
  // that a reply of just a newline counts as empty and is not logged.
  auto id = ParseContainerID(output);
  if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  if (!id && !output.empty()) logging::Errorf("Failed to resolve container id, invalid input '%s'", output);
  return id;
}

Result<std::pair<uint16_t, uint16_t>> ResolvePortRange(const ContainerSettings& s) {
  // Checked at 64 bits before narrowing, since 70000 cut to 16 bits would pass as 4464. Swapped
  // limits are accepted: 9000 and 8000 give the range 8000 to 9000.
  const int64_t lo = s.PortMin;
  const int64_t hi = s.PortMax;
  if (lo < 1024 || lo > 65535) return Error::New("Invalid setting for web_container.web_container_listen_port_min");
  if (hi < 1024 || hi > 65535) return Error::New("Invalid setting for web_container.web_container_listen_port_max");
  return std::make_pair(static_cast<uint16_t>(std::min(lo, hi)), static_cast<uint16_t>(std::max(lo, hi)));
}

std::string GetBrowserContainerName(const ContainerSettings& s, std::string_view containerSessionID) {
  std::string name = misc::StripInvalidChars(s.CarrierName);
  // Only the Carrier's name is shortened; the session ID that follows it stays whole.
  if (name.size() > 32) name.resize(32);
  return Sprintf("orvane-session-%s-%s", name, containerSessionID);
}

}  // namespace orv::carrier
