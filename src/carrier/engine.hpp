// The container engine (docker or podman), driven through its command-line
// program: every command is an argument list handed to the program (never a
// shell), and replies are read from its standard output. The parsers of
// those replies are free functions so that they can be checked on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "carrier/replies.hpp"
#include "carrier/settings.hpp"
#include "misc/error.hpp"
#include "platform/asio.hpp"

namespace orv::carrier {

// Attempts and pause of the published-port look-up.
inline constexpr int kPortLookupAttempts = 10;
inline constexpr std::chrono::seconds kPortLookupPause{1};

// The Carrier's container settings, fixed when its control session is set up.
struct EngineSettings {
  bool IsPodman = false;
  std::string Runtime;  // "container_service_type" as written
  bool EnablePodmanDebugLogs = false;
  std::string BinaryPath;
  std::string CertFileName, KeyFileName;  // the Carrier's own TLS files
  std::string FileTransferDirectory;      // empty: file transfer off
  std::string ImageDirectory;             // where image files are kept
  ContainerSettings Containers;
};

// What a command left behind: its standard output on success, its standard
// error and error on failure.
struct CommandOutput {
  std::string out;
  std::string err;
  Error error;
};

// A session's container and the host port it publishes.
struct ContainerRef {
  std::string id;
  uint16_t port = 0;
};

class Engine {
 public:
  explicit Engine(EngineSettings s) : s_(std::move(s)) {}
  const EngineSettings& Settings() const { return s_; }

  // Runs the engine program with `args`. With failOnError a failing program
  // is an error; without, it only warns and gives empty output. A missing
  // program is always an error. `timeout` (zero: none) bounds the run.
  awaitable<CommandOutput> Run(bool failOnError, std::vector<std::string> args,
                               std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero()) const;

  awaitable<Error> CheckVersion() const;
  // Creates the network "kiosked" with the configured prefixes unless the
  // engine knows it already.
  awaitable<Error> CreateNetworkIfNotExists() const;
  // Connects the container to the network (setting "docker_network_enabled").
  awaitable<Error> AttachNetwork(std::string network, std::string container) const;
  // The container named exactly `name` and its published port.
  awaitable<Result<ContainerRef>> ResolveContainer(std::string name) const;
  // The published host port of the container, looked up up to 10 times.
  awaitable<Result<uint16_t>> ResolveContainerPort(std::string id) const;
  // The ports of [lowest, highest] that no container publishes, ascending.
  awaitable<Result<std::vector<uint16_t>>> FindFreePorts(uint16_t lowest, uint16_t highest) const;
  // Images of the engine's containers (podman's command line); errors give
  // an empty list.
  awaitable<std::vector<std::string>> ListImagesInUse() const;

 private:
  EngineSettings s_;
};

// ---- settings and names (free functions; the reply parsers are in
// replies.hpp) ----

// The engine version summary for the status report, read at start-up with
// the engine's program; empty on any failure. Blocks.
std::string ResolveDockerVersion(const std::string& binaryPath);

// ParseContainerID, and an invalid (not empty) reply is logged.
Result<std::string> ResolveContainerIDFromResponse(std::string_view output);
// The host port range of the settings, ordered.
Result<std::pair<uint16_t, uint16_t>> ResolvePortRange(const ContainerSettings& s);
// "orvane-session-<carrier name>-<container session ID>".
std::string GetBrowserContainerName(const ContainerSettings& s, std::string_view containerSessionID);

}  // namespace orv::carrier
