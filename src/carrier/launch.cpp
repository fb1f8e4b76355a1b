#include "carrier/launch.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "carrier/identity.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/strings.hpp"
#include "version/version.hpp"

namespace orv::carrier {

// Accepts slash-separated components and an optional tag, so "docker.io/team/app:1.2" passes. A
// colon can only introduce the tag: "host:5000/app" and digests with '@' are refused. The length
// test comes first and bounds the work of the regex.
bool ValidateContainerImageName(std::string_view name) {
  if (name.size() > 512) return false;
  static const std::regex re(
      R"(^([a-zA-Z0-9]+(?:[._-][a-zA-Z0-9]+)*/)*[a-zA-Z0-9]+(?:[._-][a-zA-Z0-9]+)*(?::[a-zA-Z0-9_.-]+)?$)");
  return std::regex_match(name.begin(), name.end(), re);
}

Result<std::string> ResolveContainerImage(const ImageSettings& s, std::string_view browser, std::string_view version) {
  std::string def = s.Default;
  if (def.empty()) {
    def = s.ContainerImage;
    logging::Warningf("Orvane-Carrier using old configuration file. Recommended re-downloading config file");
  }
  std::string image;
  if (browser == "firefox") {
    image = s.Firefox.value_or(def);
  } else if (browser == "chromium") {
    image = s.Chromium.value_or(def);
  } else {
    logging::Warningf("using default browser variant %v", def);
    image = def;
  }
  if (!ValidateContainerImageName(image)) {
    Error e = Errorf("Invalid container image name %s", image);
    logging::Errorf("%s", e);
    return e;
  }
  if (image.find(':') == std::string::npos) image += ":" + std::string(version.substr(0, version.find('-')));
  return image;
}

// Drops the listed shell characters and keeps the rest in order, ending non-empty input with a
// space: "a;b" becomes "ab ".
std::string ValidateParam(std::string_view text) {
  if (text.empty()) return "";
  std::string out;
  for (char c : text) {
    if (std::string_view(";&|\n`\"'").find(c) == std::string_view::npos) out += c;
  }
  return out + " ";
}

// Splits at spaces and drops the empty pieces that repeated or trailing spaces leave. Quotes do
// not group words: after ValidateParam, --env "A=B C" becomes three arguments, --env, A=B and C.
std::vector<std::string> SplitArgs(std::string_view text) {
  std::vector<std::string> out;
  for (auto& piece : misc::Split(text, ' ')) {
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<std::string> BuildRunArguments(const RunCommand& c) {
  std::vector<std::string> a = {"run",        "--label", "session-id=" + c.sessionID,
                                "--env-file", c.envFile, "--rm",
                                "--network",  "bridge",  "--name",
                                c.name,       "-p",      Sprintf("127.0.0.1:%d:%d", c.hostPort, c.containerPort)};
  for (auto& extra : SplitArgs(c.extraParams)) a.push_back(std::move(extra));
  if (c.podmanDebug) a.emplace_back("--log-level=debug");
  a.emplace_back("--shm-size=1gb");
  if (!c.downloadDir.empty()) {
    a.emplace_back("-v");
    a.push_back(c.downloadDir + ":" + std::string(kContainerDownloads) + ":z");
  }
  a.emplace_back("-d");
  a.push_back(c.image);
  return a;
}

// The comparison is exact: "vnc" or an empty value gets 3389 too.
uint16_t ContainerPortFor(std::string_view x11Backend) { return x11Backend == "VNC" ? 5900 : 3389; }

Result<std::string> ResolveFileTransferDirectory(const EngineSettings& s,
                                                 const extender_protocol::CarrierDialRequest& req,
                                                 const ProfileData& profile) {
  if (s.FileTransferDirectory.empty() || profile.DisableFileTransfers) {
    logging::Infof("File transfer disabled.");
    return std::string();
  }
  const std::string dir = misc::CleanPath(s.FileTransferDirectory + "/" + req.ContainerSessionID);
  auto ids = ResolveUserAndGroupIDs(s.Containers.IDs);
  if (!ids) {
    logging::Errorf("failed to resolve user: %s", ids.error());
    return ids.error();
  }
  const mode_t mode = s.IsPodman ? 0776 : 0770;
  // every missing parent, then the directory itself
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      Error e = misc::PathError("mkdir", part, errno);
      logging::Errorf("failed to create Directory(%v):%v", dir, e);
      return e;
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Error e = misc::PathError("mkdir", dir, ENOTDIR);
    logging::Errorf("failed to create Directory(%v):%v", dir, e);
    return e;
  }
  if (::lchown(dir.c_str(), ids->first, ids->second) != 0) {
    Error e = misc::PathError("chown", dir, errno);
    logging::Errorf("failed to change ownership of Directory(%v):%v", dir, e);
    return e;
  }
  return dir;
}

namespace {

// A uniformly chosen index below n from the kernel's random source.
Result<size_t> randomIndex(size_t n) {
  // The largest multiple of n that fits. Values at or above it are drawn again, as they would
  // favour small remainders: for n = 10 the limit ends in 610 and the top six values, 610 to 615,
  // are rejected. n must not be 0; the caller checks for an empty list first.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) return Error::New(misc::ErrnoText(errno));
    if (v < limit) return static_cast<size_t>(v % n);
  }
}

}  // namespace

awaitable<Result<std::string>> RunDockerContainer(const Engine& engine, std::string image, std::string name,
                                                  std::string envFile, const extender_protocol::CarrierDialRequest& req,
                                                  const ProfileData& profile) {
  const EngineSettings& s = engine.Settings();
  auto range = ResolvePortRange(s.Containers);
  if (!range) co_return range.error();
  auto dir = ResolveFileTransferDirectory(s, req, profile);
  if (!dir) co_return dir.error();
  auto ports = co_await engine.FindFreePorts(range->first, range->second);
  if (!ports) co_return ports.error();
  RunCommand cmd;
  cmd.sessionID = req.SessionID;
  cmd.envFile = envFile;
  cmd.name = name;
  cmd.image = image;
  cmd.containerPort = ContainerPortFor(req.WebX11Backend);
  cmd.extraParams = ValidateParam(s.Containers.AdditionalParams);
  cmd.podmanDebug = s.EnablePodmanDebugLogs && s.IsPodman;
  cmd.downloadDir = *dir;
  std::vector<uint16_t>& candidates = *ports;
  bool failedOnce = false;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (candidates.empty()) co_return Error::New("No available port");
    auto idx = randomIndex(candidates.size());
    if (!idx) {
      logging::Debugf("Error generating new index");
      continue;
    }
    cmd.hostPort = candidates[*idx];
    auto r = co_await engine.Run(true, BuildRunArguments(cmd));
    if (!r.error) co_return std::move(r.out);
    if (IsContainerPortTakenError(r.err)) {
      logging::Infof("Port %d is busy, retrying", cmd.hostPort);
      candidates[*idx] = candidates.back();
      candidates.pop_back();
      continue;
    }
    if (failedOnce) co_return r.error;
    failedOnce = true;
    logging::Infof("Container startup error for port %d, retrying once", cmd.hostPort);
  }
  co_return std::string();
}

namespace {

// An owner-only file in `dir` named ".envfile-" and a random part; removed
// when the holder goes.
class EnvFile {
 public:
  Error Create(const std::string& dir) {
    std::string tmpl = dir + "/.envfile-XXXXXX";
    // mkostemp replaces the X's in the buffer with the name it chose. The path is stored only on
    // success, so the destructor never unlinks the bare template.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return misc::PathError("open", tmpl, errno);
    fd_ = fd;
    path_ = tmpl;
    return Error();
  }
  // Can be used once, after Create: it closes the file, so the content is complete before the
  // engine opens it by path.
  Error Write(std::string_view text) {
    if (Error e = misc::WriteAll(fd_, text)) return e;
    if (::close(fd_) != 0) {
      // The descriptor is given up even when close fails, otherwise the destructor would close the
      // number a second time.
      fd_ = -1;
      return misc::PathError("close", path_, errno);
    }
    fd_ = -1;
    return Error();
  }
  const std::string& Path() const { return path_; }
  ~EnvFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

awaitable<Result<ContainerRef>> LaunchContainer(const Engine& engine, extender_protocol::CarrierDialRequest& req,
                                                KioskPasswordResolver kiosk, std::string envDir) {
  logging::Debugf("Dial ID=%v Session ID=%v", req.ID, req.SessionID);
  const ContainerSettings& s = engine.Settings().Containers;
  const std::string name = GetBrowserContainerName(s, req.ContainerSessionID);
  logging::Debugf("Requested Browser variant is %s", req.Browser);
  auto image = ResolveContainerImage(s.Images, req.Browser, version::Version);
  if (!image) co_return image.error();
  logging::Debugf("Container Image=%v ContainerName=%v WebServiceName=%v", *image, name, req.WebServiceName);
  EnvFile env;
  if (Error e = env.Create(envDir)) co_return e;
  ProfileDecode profile;
  if (!req.ProfileData.empty()) {
    profile = DecodeProfileData(req.ProfileData.View());
    if (profile.error) co_return profile.error;
  }
  auto password = co_await kiosk(req.ContainerSessionID);
  if (!password) co_return password.error();
  auto text = BuildEnvFile(req, profile.profile, *password, engine.Settings());
  if (!text) co_return text.error();
  if (Error e = env.Write(*text)) co_return e;
  auto out = co_await RunDockerContainer(engine, *image, name, env.Path(), req, profile.profile);
  if (!out) co_return out.error();
  auto id = ResolveContainerIDFromResponse(*out);
  if (!id) co_return id.error();
  auto port = co_await engine.ResolveContainerPort(*id);
  if (!port) co_return port.error();
  if (Error e = co_await engine.AttachNetwork(std::string(kNetworkName), name)) co_return e;
  co_return ContainerRef{*id, *port};
}

awaitable<Result<ContainerRef>> FindOrLaunchContainer(const Engine& engine, extender_protocol::CarrierDialRequest& req,
                                                      KioskPasswordResolver kiosk, std::string envDir) {
  if (Error e = ValidateContainerSessionID(req.ContainerSessionID)) co_return e;
  if (Error e = co_await engine.CheckVersion()) co_return e;
  const ContainerSettings& s = engine.Settings().Containers;
  if (s.NetworkEnabled) {
    if (Error e = co_await engine.CreateNetworkIfNotExists()) co_return e;
  }
  auto found = co_await engine.ResolveContainer(GetBrowserContainerName(s, req.ContainerSessionID));
  if (found) {
    logging::Debugf("Reconnecting to container %s, port %d", found->id, found->port);
    co_return *found;
  }
  auto launched = co_await LaunchContainer(engine, req, std::move(kiosk), std::move(envDir));
  if (launched) logging::Debugf("Launched container %s, port %d", launched->id, launched->port);
  co_return launched;
}

awaitable<Error> WaitForContainerServicesToLaunch(const Engine& engine, std::string containerID) {
  logging::Debugf("Waiting for container services to launch");
  const int64_t limit = engine.Settings().Containers.StartupWaitSec;
  auto r = co_await engine.Run(true, {"exec", "-i", containerID, "/root/wait_for_startup.sh"},
                               std::chrono::seconds(limit > 0 ? limit : kDefaultStartupWait.count()));
  if (r.error) {
    logging::Errorf("Error: %s", r.error);
    co_return r.error;
  }
  logging::Debugf("Done");
  co_return Error();
}

}  // namespace orv::carrier
