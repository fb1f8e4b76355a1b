// The engine commands and the launch against a stand-in engine program that
// records its arguments and answers from a plan; the docker API against a
// stand-in on a unix socket; the asynchronous child runner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "../config/settings_fixture.hpp"
#include "carrier/childproc.hpp"
#include "carrier/dockerapi.hpp"
#include "carrier/engine.hpp"
#include "carrier/kiosk.hpp"
#include "carrier/launch.hpp"
#include "config/config.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "platform/clock.hpp"
#include "testsupport.hpp"
#include "typedsettings.hpp"

namespace orv::carrier {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Args = std::vector<std::string>;

// The stand-in: logs each call (arguments, and the environment file's text
// and mode when one is named) and answers with the first rule of the plan
// whose prefix matches and whose count is not used up.
constexpr const char* kStandIn = R"PY(#!/usr/bin/env python3
import json, os, sys, time
d = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
rec = {"args": args}
if "--env-file" in args:
    p = args[args.index("--env-file") + 1]
    rec["envfile"] = open(p).read()
    rec["envmode"] = os.stat(p).st_mode & 0o777
with open(os.path.join(d, "calls.jsonl"), "a") as f:
    f.write(json.dumps(rec) + "\n")
plan_path = os.path.join(d, "plan.json")
plan = json.load(open(plan_path)) if os.path.exists(plan_path) else []
for rule in plan:
    pre = rule["prefix"]
    if args[:len(pre)] == pre and rule.get("times", -1) != 0:
        if rule.get("times", -1) > 0:
            rule["times"] -= 1
            json.dump(plan, open(plan_path, "w"))
        time.sleep(rule.get("sleep", 0))
        sys.stdout.write(rule.get("out", ""))
        sys.stderr.write(rule.get("err", ""))
        sys.exit(rule.get("exit", 0))
)PY";

class StandInEngine : public orv::testing::SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // The script is executed directly, hence the mode 0755. It looks for plan.json and writes
    // calls.jsonl beside itself, so Plan() and Calls() have to use this same directory.
    testsupport::WriteFile(dir_.file("engine"), kStandIn, 0755);
    testsupport::WriteFile(dir_.file("c.crt"), "CERT");
    testsupport::WriteFile(dir_.file("c.key"), "KEY");
    fs::create_directory(dir_.file("tmp"));
    settings_.BinaryPath = dir_.file("engine");
    settings_.CertFileName = dir_.file("c.crt");
    settings_.KeyFileName = dir_.file("c.key");
    Use("");
  }
  void TearDown() override {
    // Some tests install a FakeClock that lives on their own stack. Removing it here also covers a
    // test that an ASSERT_ ended early, so the pointer is not carried into the next test.
    platform::SetClockForTesting(nullptr);
    SettingsTest::TearDown();
  }
  // `extra` goes after the tables, `top` before them.
  void Use(const std::string& extra, const std::string& top = "") {
    // In TOML a key belongs to the table header above it. A top-level key such as
    // additional_params therefore has to go in `top`; placed in `extra` it would become part of
    // [web_filetransfer].
    WriteSettings("carrier-config", top +
                                        "carrier_name = \"c\"\n[shared]\nsend_regular_events_to_stdout = true\n"
                                        "[web_filetransfer]\norvane_user_id = 1234\ndocker_group_id = 99\n" +
                                        extra);
    config::ReadSettings({"carrier-config"});
  }
  // Replaces the whole plan, including the counts the script has already used up, since it writes
  // each lowered "times" back into this file.
  void Plan(const json& rules) { testsupport::WriteFile(dir_.file("plan.json"), rules.dump()); }
  std::vector<json> Calls() {
    std::vector<json> out;
    // Before the first call there is no log file; the stream then fails to open, the loop ends at
    // once and the list is empty.
    std::ifstream in(dir_.file("calls.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<Args> CallArgs() {
    std::vector<Args> out;
    for (const auto& c : Calls()) out.push_back(c["args"].get<Args>());
    return out;
  }
  // Counts whatever is in tmp, where the launches under test are told to put their environment
  // files. Zero after a launch means that the file with the password is gone.
  size_t EnvFilesLeft() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.file("tmp"))) ++n;
    return n;
  }
  // The engine with the container settings of the file last written.
  Engine engine() const {
    EngineSettings s = settings_;
    // Read again at each call, so Use() has to come before engine() for its settings to count.
    s.Containers = agent::ReadContainerSettings();
    return Engine(s);
  }
  // The session ID has blanks in it on purpose, to show that it reaches the engine as one
  // argument. For the default `cs` the tests expect the container name orvane-session-c-abc, where
  // c is the carrier_name that Use() writes.
  extender_protocol::CarrierDialRequest Request(const std::string& cs = "abc") {
    extender_protocol::CarrierDialRequest r;
    r.ID = "dial-1";
    r.SessionID = "user session 1";
    r.ContainerSessionID = cs;
    r.WebServiceName = "app";
    r.WebServiceURL = "https://app.example/";
    r.Browser = "firefox";
    return r;
  }
  static KioskPasswordResolver Password(std::string pw) {
    // The coroutine reads pw from the lambda object, so the resolver has to stay alive until its
    // answer has been awaited.
    return [pw](std::string) -> awaitable<Result<std::string>> { co_return pw; };
  }
  template <class T>
  T Run(awaitable<T> aw) {
    return testsupport::RunAsync(std::move(aw), std::chrono::seconds(60));
  }

  testsupport::TempDir dir_;
  EngineSettings settings_;
};

TEST_F(StandInEngine, MissingProgramAndFailingVersion) {
  EngineSettings missing = settings_;
  missing.BinaryPath = dir_.file("no-engine");
  EXPECT_EQ(Run(Engine(missing).CheckVersion()).Text(), "Docker command '" + dir_.file("no-engine") + "' is missing");
  missing.BinaryPath = "";
  EXPECT_EQ(Run(Engine(missing).CheckVersion()).Text(),
            "Docker binary path not defined, please check your settings in /opt/orvane/etc/carrier-config.toml");
  // The same failing command is run twice below. With true as first argument the exit status comes
  // back as the error; with false the error stays empty and the caller carries on.
  Plan(json::array({{{"prefix", {"version"}}, {"exit", 3}, {"err", "daemon down"}}}));
  auto r = Run(engine().Run(true, {"version"}));
  EXPECT_EQ(r.error.Text(), "exit status 3");
  EXPECT_EQ(r.err, "daemon down");
  auto soft = Run(engine().Run(false, {"version"}));
  EXPECT_FALSE(soft.error);  // only warns
  EXPECT_EQ(soft.out, "");
  EXPECT_EQ(CallArgs(), (std::vector<Args>{{"version"}, {"version"}}));
}

TEST_F(StandInEngine, NetworkProbeAndCreation) {
  struct Case {
    const char* what;
    std::string settings;
    json plan;
    std::vector<Args> calls;
    bool ok;
  };
  const Args probe = {"network", "inspect", "kiosked"};
  // No plan has a rule for "network create". Without a matching rule the script prints nothing and
  // exits with 0, so the creation succeeds whenever it is tried, and in the last case only the bad
  // range can cause the error.
  const Case cases[] = {
      {"missing network is created with the default prefixes",
       "",
       json::array({{{"prefix", probe}, {"exit", 1}, {"err", "no such network"}}}),
       {probe,
        {"network", "create", "--driver=bridge", "--subnet=172.24.0.0/16", "--ip-range=172.24.0.0/16", "kiosked"}},
       true},
      {"existing network is left alone",
       "",
       json::array({{{"prefix", probe}, {"out", "[{\"Name\":\"kiosked\"}]\n"}}}),
       {probe},
       true},
      {"configured prefixes",
       "docker_container_subnet_cidr = \"10.9.0.0/16\"\ndocker_container_ip_range_cidr = \"10.9.1.0/24\"\n",
       json::array({{{"prefix", probe}, {"exit", 1}}}),
       {probe, {"network", "create", "--driver=bridge", "--subnet=10.9.0.0/16", "--ip-range=10.9.1.0/24", "kiosked"}},
       true},
      {"ip range without prefix length stops the step",
       "docker_container_ip_range_cidr = \"172.24.0.0\"\n",
       json::array({{{"prefix", probe}, {"exit", 1}}}),
       {probe},
       false},
  };
  for (const auto& c : cases) {
    // The script appends to its log, so the calls of the previous case have to go before the next
    // comparison.
    fs::remove(dir_.file("calls.jsonl"));
    // top-level keys must come before the first table
    WriteSettings("carrier-config", c.settings + "[shared]\nsend_regular_events_to_stdout = true\n");
    config::ReadSettings({"carrier-config"});
    Plan(c.plan);
    Error e = Run(engine().CreateNetworkIfNotExists());
    // An Error tests true when set, so !e is success.
    EXPECT_EQ(!e, c.ok) << c.what << ": " << e.Text();
    EXPECT_EQ(CallArgs(), c.calls) << c.what;
  }
}

TEST_F(StandInEngine, ContainerLookUpTakesTheExactNameOnly) {
  Plan(json::array(
      {{{"prefix", {"ps", "-a"}}, {"out", "aaaaaaaaaaaa orvane-session-c-abcd\nbbbbbbbbbbbb orvane-session-c-abc\n"}},
       {{"prefix", {"port", "bbbbbbbbbbbb"}}, {"out", "3389/tcp -> 127.0.0.1:14007\n"}}}));
  auto r = Run(engine().ResolveContainer("orvane-session-c-abc"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, "bbbbbbbbbbbb");
  EXPECT_EQ(r->port, 14007);
  EXPECT_EQ(CallArgs(), (std::vector<Args>{
                            {"ps", "-a", "--filter", "name=^orvane-session-c-abc$", "--format", "{{.ID}} {{.Names}}"},
                            {"port", "bbbbbbbbbbbb"}}));
  // only a longer name exists: no container for the shorter one
  fs::remove(dir_.file("calls.jsonl"));
  Plan(json::array({{{"prefix", {"ps", "-a"}}, {"out", "aaaaaaaaaaaa orvane-session-c-abcd\n"}}}));
  auto none = Run(engine().ResolveContainer("orvane-session-c-abc"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "No container found. Launching new one.");
  // Only the listing was run: without a container ID there is nothing to ask a port for.
  EXPECT_EQ(CallArgs().size(), 1u);
}

TEST_F(StandInEngine, PortLookUpTriesTenTimesOnTheClock) {
  platform::FakeClock clock;
  platform::SetClockForTesting(&clock);
  Plan(json::array({{{"prefix", {"port"}}, {"exit", 1}, {"err", "no such container"}}}));
  const Engine e = engine();  // outlives the task
  auto f = asio::co_spawn(platform::IoExecutor(), e.ResolveContainerPort("0123456789ab"), asio::use_future);
  for (int i = 0; i < 10; ++i) {
    // The look-up runs on another thread. Waiting until it sleeps before moving the clock ties
    // each advance of one second to one attempt, and the ten attempts take no real seconds of
    // waiting.
    ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(30))) << "attempt " << i;
    clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exit status 1");
  EXPECT_EQ(CallArgs().size(), 10u);
  // Ten sleeps for ten calls: every attempt has its own pause. Pauses only between the attempts
  // would make nine.
  EXPECT_EQ(clock.Requested(), std::vector<platform::Duration>(10, std::chrono::seconds(1)));
}

TEST_F(StandInEngine, FreePortsAndImagesInUse) {
  // No shell strips the single quotes in the format argument, so they come back in the output, and
  // a container without published ports gives a line with just ''. Both have to be coped with when
  // the ports are read.
  Plan(json::array({{{"prefix", {"ps", "--format", "'{{.Ports}}'"}}, {"out", "'127.0.0.1:14001->3389/tcp'\n''\n"}},
                    {{"prefix", {"ps", "--format={{ .Image }}"}}, {"out", "team/a:1\nteam/b:2\nteam/a:1\n"}}}));
  auto free = Run(engine().FindFreePorts(14000, 14002));
  ASSERT_TRUE(free);
  // Both ends of the range count: from 14000 to 14002 with 14001 taken, 14000 and 14002 are left.
  EXPECT_EQ(*free, (std::vector<uint16_t>{14000, 14002}));
  auto full = Run(engine().FindFreePorts(14001, 14001));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Text(), "No available port");
  // Three containers run but two of them share team/a:1, which is listed once.
  EXPECT_EQ(Run(engine().ListImagesInUse()), (std::vector<std::string>{"team/a:1", "team/b:2"}));
}

// A plan for a launch: free ports, the start command's rules, ID, port.
json LaunchPlan(json runRules) {
  // The order matters because the script takes the first rule that fits. The runRules stand before
  // the general "run" rule: one with "times" 1 fails a single start and then lets the next one
  // through, while one without "times" hides the success for good.
  json plan = json::array({{{"prefix", {"ps", "--format", "'{{.Ports}}'"}}, {"out", "''\n"}}});
  for (auto& r : runRules) plan.push_back(r);
  plan.push_back({{"prefix", {"run"}}, {"out", "0123456789ab\n"}});
  plan.push_back({{"prefix", {"port", "0123456789ab"}}, {"out", "3389/tcp -> 127.0.0.1:14003\n"}});
  return plan;
}

std::vector<Args> RunCalls(const std::vector<Args>& calls) {
  std::vector<Args> out;
  for (const auto& c : calls) {
    if (!c.empty() && c[0] == "run") out.push_back(c);
  }
  return out;
}

TEST_F(StandInEngine, LaunchWritesAnOwnerOnlyEnvironmentFileAndRetriesAPortClash) {
  // Ten ports, so a second free one is there after the clash.
  Use("[web_container]\nweb_container_listen_port_min = 14000\nweb_container_listen_port_max = 14009\n");
  Plan(LaunchPlan(json::array({{{"prefix", {"run"}},
                                {"times", 1},
                                {"exit", 125},
                                {"err", "Error: listen tcp: bind: address already in use"}}})));
  auto req = Request();
  auto r = Run(LaunchContainer(engine(), req, Password("kpw"), dir_.file("tmp")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, "0123456789ab");
  // This is the port that the engine reports in the "port" answer of the plan, not the one the
  // launch picked for its run command.
  EXPECT_EQ(r->port, 14003);
  const auto calls = Calls();
  // Keeps the whole records rather than using RunCalls, because the text and mode of the
  // environment file are needed further down.
  std::vector<json> runs;
  for (const auto& c : calls) {
    if (c["args"][0] == "run") runs.push_back(c);
  }
  ASSERT_EQ(runs.size(), 2u);
  const Args first = runs[0]["args"].get<Args>(), second = runs[1]["args"].get<Args>();
  // Argument 11 is the published address, which holds the host port that was tried.
  EXPECT_NE(first[11], second[11]) << "the busy port is not tried again";
  for (const auto& a : {first, second}) {
    ASSERT_EQ(a.size(), 15u);
    EXPECT_EQ(a[2], "session-id=user session 1");  // one argument, blanks and all
    // rfind with position 0 looks at the start only, so the result 0 means that the argument
    // begins with this path. The rest of the file name is left open.
    EXPECT_EQ(a[4].rfind(dir_.file("tmp") + "/.envfile-", 0), 0u);
    EXPECT_EQ(a[9], "orvane-session-c-abc");
    const int port = std::stoi(a[11].substr(10));
    EXPECT_GE(port, 14000);
    EXPECT_LE(port, 14009);
    EXPECT_EQ(a[11], "127.0.0.1:" + std::to_string(port) + ":3389");
    EXPECT_EQ(a[14], std::string(kDefaultImage) + ":42.3");
  }
  // The script took down the mode and the text while the run command was being carried out; by now
  // the file has been removed and could not be looked at. JSON holds the mode as the plain number
  // 384, which is 0600 in octal.
  EXPECT_EQ(runs[1]["envmode"].get<int>(), 0600);
  const std::string env = runs[1]["envfile"].get<std::string>();
  EXPECT_NE(env.find("ORVANE_PASSWORD=kpw\n"), std::string::npos);
  EXPECT_NE(env.find("ORVANE_SESSION=abc\n"), std::string::npos);
  // The container joins the network in a step of its own, after the start and the port look-up,
  // and addressed by name rather than by ID.
  EXPECT_EQ(calls.back()["args"].get<Args>(), (Args{"network", "connect", "kiosked", "orvane-session-c-abc"}));
  EXPECT_EQ(EnvFilesLeft(), 0u);
}

TEST_F(StandInEngine, LaunchFailures) {
  struct Case {
    const char* what;
    json runRules;
    size_t runs;
    std::string err;
  };
  // Without a "times" entry the rule never runs out, so every start ends in a port clash.
  const json busy = {{"prefix", {"run"}}, {"exit", 125}, {"err", "Error: failed: port is already allocated"}};
  // Port clashes and other failures have separate limits: the launch gives up at the second other
  // failure but only at the eleventh clash. In the first case a third start would have succeeded
  // by the general rule of LaunchPlan, so the count of two proves that none was made.
  const Case cases[] = {
      {"two other failures end the launch with the second error",
       json::array({{{"prefix", {"run"}}, {"times", 1}, {"exit", 1}, {"err", "first"}},
                    {{"prefix", {"run"}}, {"times", 1}, {"exit", 2}, {"err", "second"}}}),
       2, "exit status 2"},
      {"eleven port clashes", json::array({busy}), 11, "No container found. Launching new one."},
  };
  for (const auto& c : cases) {
    // Thirty ports are more than the eleven attempts need, so the attempts run out before the
    // ports do.
    Use("[web_container]\nweb_container_listen_port_min = 14000\nweb_container_listen_port_max = 14029\n");
    fs::remove(dir_.file("calls.jsonl"));
    Plan(LaunchPlan(c.runRules));
    auto req = Request();
    auto r = Run(LaunchContainer(engine(), req, Password("kpw"), dir_.file("tmp")));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text(), c.err) << c.what;
    EXPECT_EQ(RunCalls(CallArgs()).size(), c.runs) << c.what;
    EXPECT_EQ(EnvFilesLeft(), 0u) << c.what;
  }
  // fewer free ports than attempts: the list runs out
  Use("[web_container]\nweb_container_listen_port_min = 14000\nweb_container_listen_port_max = 14001\n");
  fs::remove(dir_.file("calls.jsonl"));
  Plan(LaunchPlan(json::array({busy})));
  auto req = Request();
  auto r = Run(LaunchContainer(engine(), req, Password("kpw"), dir_.file("tmp")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "No available port");
  // Both ports of the range were tried once each, and the launch ended when none was left.
  EXPECT_EQ(RunCalls(CallArgs()).size(), 2u);
}

TEST_F(StandInEngine, LaunchWithoutKioskAnswerFailsAfterThirtySecondsAndLeavesNoFile) {
  platform::FakeClock clock;
  platform::SetClockForTesting(&clock);
  // With no extra rules a start would succeed, so the absence of run calls below shows that the
  // launch stopped before it.
  Plan(LaunchPlan(json::array()));
  CredRequestsCache cache;
  // Atomic because the lambda runs on the I/O thread while the test reads the count from its own.
  std::atomic<int> asked{0};
  KioskPasswordResolver kiosk = [&](std::string session) {
    // The request is reported as sent, but nothing ever puts an answer into the cache, so only the
    // time limit can end the wait.
    return ResolveKioskPassword(cache, session, [&](std::string) -> awaitable<Error> {
      ++asked;
      co_return Error();
    });
  };
  auto req = Request();
  const Engine e = engine();  // outlives the task
  auto f = asio::co_spawn(platform::IoExecutor(), LaunchContainer(e, req, kiosk, dir_.file("tmp")), asio::use_future);
  // The launch has to be asleep in its wait for the password before the clock moves. By then it
  // has done all its earlier steps, which is why the environment file can be counted next.
  ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(30)));
  EXPECT_EQ(EnvFilesLeft(), 1u);  // made before the question
  clock.Advance(kKioskPasswordWait);
  // The time limit here is real time, as the launch goes on in another thread once the fake clock
  // has released it.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unable to resolve kiosk credentials");
  EXPECT_EQ(asked.load(), 1);
  EXPECT_TRUE(RunCalls(CallArgs()).empty());
  EXPECT_EQ(EnvFilesLeft(), 0u);
}

TEST_F(StandInEngine, UnsafeContainerSessionIDsStartNothing) {
  // Blanks, a slash, a line break and the empty string are all refused, and before the first
  // engine command: not even the version check is recorded.
  for (const std::string cs : {"a b", "../x", "", "x/y", "a\nb"}) {
    fs::remove(dir_.file("calls.jsonl"));
    auto req = Request(cs);
    auto r = Run(FindOrLaunchContainer(engine(), req, Password("kpw"), dir_.file("tmp")));
    ASSERT_FALSE(r) << cs;
    // Only the start of the text is compared; what follows it may differ from ID to ID.
    EXPECT_EQ(r.error().Text().rfind("invalid container session ID", 0), 0u) << r.error().Text();
    EXPECT_TRUE(CallArgs().empty()) << cs;
  }
}

TEST_F(StandInEngine, FindOrLaunchReusesAFoundContainer) {
  // There is no rule for "version", which therefore succeeds with empty output. The order of the
  // rules does not matter here, as no call fits two of them.
  Plan(json::array({{{"prefix", {"network", "inspect"}}, {"out", "[{}]"}},
                    {{"prefix", {"ps", "-a"}}, {"out", "bbbbbbbbbbbb orvane-session-c-abc\n"}},
                    {{"prefix", {"port"}}, {"out", "3389/tcp -> 127.0.0.1:14009\n"}}}));
  auto req = Request();
  auto r = Run(FindOrLaunchContainer(engine(), req, Password("unused"), dir_.file("tmp")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->port, 14009);
  const auto calls = CallArgs();
  // The four calls are the version check, the network probe, the listing and the port look-up. A
  // found container needs neither a start nor a password.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (Args{"version"}));
  EXPECT_EQ(calls[1], (Args{"network", "inspect", "kiosked"}));
  EXPECT_TRUE(RunCalls(calls).empty());
}

TEST_F(StandInEngine, DownloadDirectoryIsMountedAndOwned) {
  // The test does not create this directory; the launch has to make it, with a subdirectory named
  // after the container session ID, here ft/abc.
  settings_.FileTransferDirectory = dir_.file("ft");
  settings_.IsPodman = true;
  settings_.EnablePodmanDebugLogs = true;
  // Shows how the parameter string is taken apart: the quotes around team=web and the semicolon at
  // the end disappear, leaving the three arguments --cpus=2, --label and team=web.
  Use("", "additional_params = \"--cpus=2 --label 'team=web';\"\n");
  Plan(LaunchPlan(json::array()));
  auto req = Request();
  auto r = Run(LaunchContainer(engine(), req, Password("kpw"), dir_.file("tmp")));
  ASSERT_TRUE(r) << r.error().Text();
  const auto runs = RunCalls(CallArgs());
  ASSERT_EQ(runs.size(), 1u);
  const Args& a = runs[0];
  // Leaves out the first twelve arguments, up to and including the published address, whose places
  // the port clash test checks.
  const Args tail(a.begin() + 12, a.end());
  EXPECT_EQ(tail,
            (Args{"--cpus=2", "--label", "team=web", "--log-level=debug", "--shm-size=1gb", "-v",
                  dir_.file("ft") + "/abc:/home/.orvane/Downloads:z", "-d", std::string(kDefaultImage) + ":42.3"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("ft/abc").c_str(), &st), 0);
  // 1234 and 99 are the orvane_user_id and docker_group_id that Use() writes. On Linux, giving a
  // directory to another user takes the CAP_CHOWN capability, so the test has to run with it.
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 99u);
}

TEST_F(StandInEngine, StartupWaitHasATimeLimit) {
  Use("[web_container]\nstartup_wait_timeout_sec = 5\n");
  // The script would sleep for 30 seconds, well past the limit of 5, and in real time, since no
  // fake clock is installed.
  Plan(json::array({{{"prefix", {"exec"}}, {"sleep", 30}}}));
  const auto start = std::chrono::steady_clock::now();
  Error e = Run(WaitForContainerServicesToLaunch(engine(), "0123456789ab"));
  EXPECT_EQ(e.Text(), "timed out after 5s: signal: killed");
  // Less than the 30 seconds of the sleep, with room for a slow machine: the child was killed and
  // not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  // The script logs a call before it sleeps, so the call is on record although the process was
  // killed.
  EXPECT_EQ(CallArgs(), (std::vector<Args>{{"exec", "-i", "0123456789ab", "/root/wait_for_startup.sh"}}));
}

// A stand-in for the docker engine's API on a unix socket: answers /_ping
// with an API version and the container list; records request targets.
class ApiStandIn {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor has returned.
  explicit ApiStandIn(std::string path) : path_(std::move(path)), acceptor_(io_) {
    acceptor_.open();
    acceptor_.bind(asio::local::stream_protocol::endpoint(path_));
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        asio::local::stream_protocol::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // The destructor sets stop_ and then connects, so the flag is looked at after accept
        // returns and that last connection gets no answer.
        if (ec || stop_) return;
        asio::streambuf buf;
        // The requests expected here have no body, so the blank line after the headers is the end
        // of the request.
        asio::read_until(s, buf, "\r\n\r\n", ec);
        std::string head(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
        // Takes the text between the method and the next blank, assuming GET: "GET /_ping
        // HTTP/1.1" gives "/_ping".
        const std::string target = head.substr(4, head.find(' ', 4) - 4);
        {
          std::lock_guard lk(m_);
          targets_.push_back(target);
        }
        std::string body, extra;
        if (target == "/_ping") {
          body = "OK";
          extra = "Api-Version: 1.41\r\n";
        } else if (target == "/v1.41/containers/json") {
          body =
              R"([{"Id":"1","Image":"team/browser:1"},{"Id":"2","Image":"team/browser:1"},{"Id":"3","Image":"x/y:2"}])";
        } else {
          body = R"({"message":"page not found"})";
        }
        // The body decides the status: of the three only the error message is a JSON object and
        // starts with a brace, while the container list starts with a bracket.
        const std::string status = body.front() == '{' ? "404 Not Found" : "200 OK";
        const std::string reply = "HTTP/1.1 " + status + "\r\n" + extra +
                                  "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  body;
        asio::write(s, asio::buffer(reply), ec);
      }
    });
  }
  ~ApiStandIn() {
    // accept blocks without a time limit. The flag has to be set before the connection that wakes
    // it, or the thread would go round again and join would never return.
    stop_ = true;
    asio::local::stream_protocol::socket s(io_);
    boost::system::error_code ec;
    s.connect(asio::local::stream_protocol::endpoint(path_), ec);
    thread_.join();
  }
  std::vector<std::string> Targets() {
    std::lock_guard lk(m_);
    return targets_;
  }

 private:
  std::string path_;
  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io_;
  asio::local::stream_protocol::acceptor acceptor_;
  // Started in the constructor's body rather than its initialiser list, so stop_, m_ and targets_
  // below are ready before the thread uses them.
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<std::string> targets_;
};

TEST(DockerAPI, ImagesOfRunningContainersAfterVersionNegotiation) {
  testsupport::TempDir dir;
  const std::string sock = dir.file("docker.sock");
  ApiStandIn api(sock);
  ::setenv("DOCKER_HOST", ("unix://" + sock).c_str(), 1);
  ::unsetenv("DOCKER_API_VERSION");
  // The client is reset after each change of the environment, so that the next call builds a new
  // one from the new values.
  ResetDockerClientForTesting();
  auto images = testsupport::RunAsync(GetDockerImagesInUse());
  // Three containers run, two of them from the same image, which is listed once.
  EXPECT_EQ(images, (std::vector<std::string>{"team/browser:1", "x/y:2"}));
  EXPECT_EQ(api.Targets(), (std::vector<std::string>{"/_ping", "/v1.41/containers/json"}));

  // a fixed API version is used as it is; the engine's 404 gives an empty list
  ::setenv("DOCKER_API_VERSION", "1.40", 1);
  ResetDockerClientForTesting();
  EXPECT_TRUE(testsupport::RunAsync(GetDockerImagesInUse()).empty());
  EXPECT_EQ(api.Targets().back(), "/v1.40/containers/json");

  // no engine there: empty
  ::setenv("DOCKER_HOST", ("unix://" + dir.file("none.sock")).c_str(), 1);
  ResetDockerClientForTesting();
  EXPECT_TRUE(testsupport::RunAsync(GetDockerImagesInUse()).empty());
  ::unsetenv("DOCKER_HOST");
  ::unsetenv("DOCKER_API_VERSION");
  // Keeps later tests from getting a client that still points at this test's socket.
  ResetDockerClientForTesting();
}

TEST(ChildProcess, OutputsStatusAndManyChildrenOnOneThread) {
  // co_spawn only queues the work while nobody runs the context, so no child starts before the
  // clock is read below.
  asio::io_context io;  // one thread for every child below
  auto single = asio::co_spawn(io, RunChild({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}), asio::use_future);
  std::vector<std::future<misc::ProcessResult>> sleepers;
  for (int i = 0; i < 6; ++i) sleepers.push_back(asio::co_spawn(io, RunChild({"/bin/sleep", "1"}), asio::use_future));
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] { io.run(); });
  // run() returns once no work is left, so after the join every future is ready and the get()
  // calls below do not wait.
  t.join();
  // side by side: six one-second children take far less than six seconds
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  auto r = single.get();
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_EQ(r.exit_code, 4);
  // A child that ran and failed sets both the exit code and the error text, and its output is kept
  // as well.
  EXPECT_EQ(r.error.Text(), "exit status 4");
  for (auto& f : sleepers) EXPECT_FALSE(f.get().error);
  // The name has no slash, so it is looked up in $PATH; when nothing is found the error says so
  // instead of giving an exit status.
  auto missing = testsupport::RunAsync(RunChild({"no-such-program-orv"}));
  EXPECT_EQ(missing.error.Text(), "exec: \"no-such-program-orv\": executable file not found in $PATH");
}

}  // namespace
}  // namespace orv::carrier
