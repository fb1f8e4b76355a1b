// Process entry: command line, variant, settings file, watchdog and the
// restart loop around the start-up sequence.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "checkconfig.hpp"
#include "diagnose.hpp"
#include "config/config.hpp"
#include "config/keys.hpp"
#include "config/schema.hpp"
#include "extenderutil/sessions.hpp"
#include "flags.hpp"
#include "health.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "misc/file.hpp"
#include "misc/stdlog.hpp"
#include "misc/strings.hpp"
#include "platform/clock.hpp"
#include "stop.hpp"
#include "sdnotify/sdnotify.hpp"
#include "state.hpp"
#include "typedsettings.hpp"
#include "version/version.hpp"
#include "metrics/agent.hpp"
#include "metrics/server.hpp"

namespace orv::agent {
namespace {

misc::SharedMutex connM;
bool connectionEstablished GUARDED_BY(connM) = false;

struct Readiness {
  misc::Mutex m;
  bool relayExpected GUARDED_BY(m) = false;
  bool relayListening GUARDED_BY(m) = false;
  std::string service GUARDED_BY(m);  // of the first session fully started
};

Readiness& readiness() {
  static Readiness r;
  return r;
}

// Sends READY=1 once everything the agent starts is up.
void notifyIfReady() {
  std::string service;
  {
    Readiness& r = readiness();
    misc::MutexLock lk(r.m);
    if (r.service.empty() || (r.relayExpected && !r.relayListening)) return;
    service = r.service;
  }
  if (const std::string err = sdnotify::NotifyReadyOnce("Registered: " + service); !err.empty()) {
    logging::Warningf("Cannot tell the service manager that the agent is ready: %s", err);
  }
}

const char* const kSettingsDir = "/opt/orvane/etc";

void printUsage(const std::string& program) {
  std::string u = Sprintf("\nUsage: %s [COMMAND] [OPTION]\n", program);
  u += "\n"
       "Possible commands are:\n"
       "  -version:                  Show version number\n"
       "  -help:                     Show this help text\n"
       "  -register:                 Register Orvane Extender to server\n"
       "  -run:                      Start Orvane Extender\n"
       "  -config:                   Use alternate config file\n"
       "  -check-config:             Check the config file without connecting\n"
       "  -diagnose:                 Check the connection to each service and report\n"
       "\n"
       "Possible options are: \n"
       "  -exit-on-failures-after N: Stop retrying and exit after N seconds, \n"
       "                             if connection to server cannot be established.\n"
       "  -bundle FILE:              With -diagnose: also write a support bundle (tar.gz) to FILE\n";
  misc::StdoutWrite(u);
}

void printVersion() {
  misc::StdoutWrite(
      version::ModeName() + "\n" +
      Sprintf("Version %s (%s)\nBuild date %s\n", version::Version, version::GitVersion, version::BuildDate) +
      "Copyright (c) Orvane. All rights reserved.\n");
}

// On success dir is kSettingsDir and base is the file name without its extension; on failure both
// are empty and err is set.
struct FilterResult {
  std::string dir, base;
  Error err;
};

// Reduces the -config argument to a base name inside kSettingsDir. A bare file name or a path
// directly in that directory is accepted, and other directories are refused.
// "/opt/orvane/etc/site.toml" and "site.toml" both give the base "site".
FilterResult filterPath(const std::string& path) {
  logging::Debugf("Path in config flag: %s", path);
  const size_t slash = path.rfind('/');
  const std::string dir = misc::CleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
  const std::string last = misc::BaseName(path);
  // Only the last extension is cut, so "site.v2.toml" gives "site.v2". The caller appends ".toml"
  // again, so "site.json" leads to site.toml. For ".toml" nothing is left, which is the empty-name
  // error below.
  const size_t dot = last.rfind('.');
  const std::string base = dot == std::string::npos ? last : last.substr(0, dot);
  if (dir != "." && dir != kSettingsDir) {
    return {"", "",
            Errorf(version::IsCarrier() ? "The Carrier configuration file should be under %s"
                                        : "The Extender configuration file should be under %s",
                   kSettingsDir)};
  }
  if (base.empty()) return {"", "", Error::New("Filename should not be empty")};
  return {kSettingsDir, base, Error()};
}

// Runs on its own detached thread and looks just once, after the full delay. Because the flag is
// never cleared, a connection that came up and was lost again within that time still counts as
// success.
void watchdog(int64_t seconds) {
  platform::GetClock().Sleep(std::chrono::seconds(seconds));
  if (IsConnectionEstablished()) {
    logging::Debugf("Connection OK");
    return;
  }
  logging::Errorf("No connection to server established after %d seconds, exiting app.", seconds);
  (void)logging::Flush();
  // _Exit ends the process without running destructors or exit handlers while other threads are
  // still working, so the log has to be flushed before it.
  std::_Exit(1);
}

// The scrape endpoint, when metrics.listen_address is set; a failure to
// listen is logged and the agent runs on without it.
void startMetrics(const std::string& value) {
  auto addr = metrics::ListenAddress(value);
  if (!addr) {
    logging::Errorf("Cannot serve metrics: metrics.listen_address: %v", addr.error());
    return;
  }
  auto srv = metrics::Serve(*addr, metrics::Default(), AgentHealthChecks());
  if (!srv) {
    logging::Errorf("Cannot serve metrics on %s: %v", *addr, srv.error());
    return;
  }
  logging::Infof("Serving metrics at http://%s:%d/metrics", addr->substr(0, addr->rfind(':')), (*srv)->Port());
}

}  // namespace

void SetConnectionEstablished() {
  misc::WriterLock lk(connM);
  connectionEstablished = true;
}

void ExpectDeploymentRelay() {
  Readiness& r = readiness();
  misc::MutexLock lk(r.m);
  r.relayExpected = true;
}

void SetSessionStarted(const std::string& service) {
  {
    Readiness& r = readiness();
    misc::MutexLock lk(r.m);
    if (!r.service.empty()) return;
    r.service = service;
  }
  notifyIfReady();
}

void SetDeploymentRelayListening() {
  {
    Readiness& r = readiness();
    misc::MutexLock lk(r.m);
    r.relayListening = true;
  }
  notifyIfReady();
}

bool IsConnectionEstablished() {
  misc::ReaderLock lk(connM);
  return connectionEstablished;
}

int Main(int argc, char** argv) {
  const char* env = std::getenv("HALCOR_LOG_LEVEL");
  if (env == nullptr || *env == '\0') logging::SetLoggingLevel("INFO");

  const bool carrier = version::IsCarrier();
  std::string program = argc > 0 ? argv[0] : "orvane-extender";
  if (const size_t s = program.rfind('/'); s != std::string::npos) program = program.substr(s + 1);

  bool showVersion = false, v = false, help = true, run = false, registerOnly = false, checkConfig = false,
       diagnose = false;
  int64_t exitAfter = 0;
  std::string configPath, bundlePath;
  FlagSet flags;
  flags.Bool("version", &showVersion, false, "Show version number");
  flags.Bool("v", &v, false, "Show version number");
  flags.Bool("help", &help, true, "Show this help text");
  flags.Bool("run", &run, false, "Start the agent");
  flags.Bool("register", &registerOnly, false, "Register the agent to the server");
  flags.Bool("check-config", &checkConfig, false, "Check the settings file and exit");
  flags.Bool("diagnose", &diagnose, false, "Check the connection to each service and report");
  flags.String("bundle", &bundlePath, "", "With -diagnose: write a support bundle to this file");
  flags.Int("exit-on-failures-after", &exitAfter, 0, "Stop retrying and exit after N seconds");
  flags.String("config", &configPath, "",
               carrier ? "Path to configuration file for Carrier" : "Path to configuration file for Extender");
  flags.SetUsage([&] { printUsage(program); });

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Ok: break;
  }

  if (run && registerOnly) {
    misc::StdoutWrite("only specify -register or -run\n");
  } else if (run || registerOnly || checkConfig || diagnose) {
    help = false;
  }

  if (showVersion || v) {
    printVersion();
    return 0;
  }
  // like the parser's own errors: on standard error, exit status 2
  if (diagnose && (run || registerOnly || checkConfig)) {
    std::fputs("-diagnose runs on its own: do not combine it with -run, -register or -check-config\n", stderr);
    return 2;
  }
  if (!bundlePath.empty() && !diagnose) {
    std::fputs("-bundle is an option of -diagnose\n", stderr);
    return 2;
  }
  if (help) {
    printUsage(program);
    return 1;
  }

  // the report is the output: log lines only for trouble, unless asked for
  if (diagnose && (env == nullptr || *env == '\0')) logging::SetLoggingLevel("WARNING");
  if (!checkConfig && !diagnose) {
    logging::Infof("Version %s (%s)\nBuild date %s\n", version::Version, version::GitVersion, version::BuildDate);
  }

  std::string dir = kSettingsDir;
  std::string base = carrier ? "carrier-config" : "extender-config";
  std::string hint = carrier ? "Please download the config file from Orvane admin UI Administration/Deployment/Deploy "
                               "Orvane Web Access Gateways\n"
                             : "Please download the config file from Orvane admin UI Administration/Deployment/Deploy "
                               "Orvane VPC/VPN Extenders\n";
  if (!configPath.empty()) {
    if (carrier) logging::Debugf("Using alternate config file %s", configPath);
    FilterResult r = filterPath(configPath);
    if (r.err && checkConfig) {
      misc::StdoutWrite(configPath + ": " + r.err.Text() + "\n");
      return 1;
    }
    if (r.err && diagnose) return RunDiagnose("", configPath + ": " + r.err.Text(), carrier, bundlePath);
    if (r.err) logging::Errorf(r.err);
    dir = r.dir;
    base = r.base;
    hint = carrier ? "Please provide a valid Carrier configuration file when using the config flag\n"
                   : "Please provide a valid Extender configuration file when using the config flag\n";
  }
  const std::string settingsFile = Sprintf("%s/%s.toml", dir, base);
  if (checkConfig) {
    // every problem, one line each; nothing is connected
    const std::vector<std::string> problems = CheckSettingsFile(settingsFile, carrier);
    std::string out;
    for (const auto& p : problems) out += p + "\n";
    misc::StdoutWrite(problems.empty() ? settingsFile + ": OK\n" : out);
    return problems.empty() ? 0 : 1;
  }
  if (diagnose) return RunDiagnose(settingsFile, "", carrier, bundlePath);
  struct stat st {};
  if (::stat(settingsFile.c_str(), &st) != 0) {
    // a file that is there but out of reach (permissions) says so
    if (const int e = errno; e != ENOENT && e != ENOTDIR) {
      logging::Fatalf("File `%s` cannot be read: %s", settingsFile, misc::ErrnoText(e));
    }
    logging::Fatalf("File `%s` is missing.\n%s", settingsFile, hint);
  }

  logging::SetServiceName(carrier ? "ORVANE-CARRIER" : "ORVANE-EXTENDER");
  logging::Infof(carrier ? "Starting Orvane Carrier.." : "Starting Orvane Extender..");

  config::ReadSettings({base});
  for (const std::string& key : config::AllKeys()) {
    if (!config::IsKnownKey(key)) logging::Warningf("Unknown settings key \"%s\" is ignored%s", key, DidYouMean(key));
  }

  // the typed settings of the libraries, read once
  extender::SetStatusSettings(ReadStatusSettings());
  extender::SetUpgradeSettings(ReadUpgradeSettings());

  if (config::HasSetting("metrics.listen_address")) startMetrics(config::String("metrics.listen_address"));

  const int64_t retry = config::Int("retry_interval");
  if (config::IntUnbounded("retry_interval") != retry) {  // below its bound: 0, negative or absent
    logging::Infof("retry_interval is not set, using default: %d seconds.", retry);
  }

  if (exitAfter > 0) std::thread(watchdog, exitAfter).detach();

  for (;;) {
    Error err = startServer(registerOnly);
    if (!err) return 0;
    logging::Errorf("error while trying to start the extender: %v", err);
    extenderutil::Sessions().StartFailed(err.Text());
    logging::Infof("retrying in %d seconds", retry);
    platform::GetClock().Sleep(std::chrono::seconds(retry));
  }
}

}  // namespace orv::agent

// SIGPIPE is ignored first, so that a write to a connection closed by the peer returns an error
// instead of ending the process.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // before any other thread starts: they all inherit the blocked signals
  orv::agent::HandleStopSignals();
  return orv::agent::Main(argc, argv);
}
