// Starting a browser session's container: the image, the environment file,
// the engine's start command (built argument by argument), the port choice
// with its retries, the shared download directory and the start-up wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "carrier/engine.hpp"
#include "carrier/envvars.hpp"
#include "misc/error.hpp"
#include "platform/asio.hpp"

namespace orv::extender_protocol {
struct CarrierDialRequest;
}

namespace orv::carrier {

// Where environment files are made (owner-only, removed after the launch).
inline constexpr std::string_view kEnvFileDir = "/opt/orvane/tmp";
// Where a session's download directory appears in its container.
inline constexpr std::string_view kContainerDownloads = "/home/.orvane/Downloads";
// Start attempts per launch.
inline constexpr int kStartAttempts = 11;

// Asks for the kiosk password of a container session.
using KioskPasswordResolver = std::function<awaitable<Result<std::string>>(std::string containerSessionID)>;

// True when `name` is a plain image path with an optional tag.
bool ValidateContainerImageName(std::string_view name);
// The image for a browser variant, with the build's tag when it has none.
Result<std::string> ResolveContainerImage(const ImageSettings& s, std::string_view browser, std::string_view version);
// Extra start arguments with shell punctuation removed and a blank appended.
std::string ValidateParam(std::string_view text);
// The text split at blanks, empty pieces dropped.
std::vector<std::string> SplitArgs(std::string_view text);

// The parts of one start command.
struct RunCommand {
  std::string sessionID, envFile, name, image;
  uint16_t hostPort = 0, containerPort = 0;
  std::string extraParams;   // after ValidateParam
  bool podmanDebug = false;  // "--log-level=debug"
  std::string downloadDir;   // empty: no volume
};
// The engine's argument list; each value is one argument, only the extra
// parameters are split.
std::vector<std::string> BuildRunArguments(const RunCommand& c);
// 5900 for the "VNC" back end, 3389 otherwise.
uint16_t ContainerPortFor(std::string_view x11Backend);

// The session's download directory, created and given to the host user and
// group; empty (no volume) when file transfer is off.
Result<std::string> ResolveFileTransferDirectory(const EngineSettings& s,
                                                 const extender_protocol::CarrierDialRequest& req,
                                                 const ProfileData& profile);

// Starts the container, trying up to 11 host ports; returns the engine's
// output (the new container's ID).
awaitable<Result<std::string>> RunDockerContainer(const Engine& engine, std::string image, std::string name,
                                                  std::string envFile, const extender_protocol::CarrierDialRequest& req,
                                                  const ProfileData& profile);

// Launches the session's container: image, environment file, start, ID,
// port, network. The environment file is removed on every way out.
awaitable<Result<ContainerRef>> LaunchContainer(const Engine& engine, extender_protocol::CarrierDialRequest& req,
                                                KioskPasswordResolver kiosk,
                                                std::string envDir = std::string(kEnvFileDir));

// Finds the session's container or launches one (engine check, network).
awaitable<Result<ContainerRef>> FindOrLaunchContainer(const Engine& engine, extender_protocol::CarrierDialRequest& req,
                                                      KioskPasswordResolver kiosk,
                                                      std::string envDir = std::string(kEnvFileDir));

// Runs the container's start-up script; waits at most the engine settings'
// start-up limit (default 300 s).
awaitable<Error> WaitForContainerServicesToLaunch(const Engine& engine, std::string containerID);

}  // namespace orv::carrier
