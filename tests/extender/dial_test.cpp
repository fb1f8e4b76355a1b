// The dial sequence without sockets: a fake does each step's work, the real
// target policy decides on the addresses, and each case checks the steps
// taken in order, the answers the server gets and the error line logged.
#include "extender/dial.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "extender/policy.hpp"
#include "stderr_capture.hpp"

namespace orv::extender {
namespace {

using Steps = std::vector<std::string>;
using Answers = std::vector<std::pair<std::string, bool>>;  // status, Carrier reply

// The messages of the ERROR lines captured, in order.
std::vector<std::string> errorLines(const orv::testing::StderrCapture& cap) {
  std::vector<std::string> out;
  for (const auto& l : cap.Lines()) {
    const size_t at = l.find("[ERROR] ");
    if (at != std::string::npos) out.push_back(l.substr(at + 8));
  }
  return out;
}

template <class T>
T runHere(awaitable<T> a) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return f.get();
}

// The world one dial meets, and what the dial asked of it.
struct FakeDial final : DialIo {
  DialTarget t;
  bool taking = true;
  std::vector<std::string> subnets;                       // of the registration reply
  std::map<std::string, std::vector<std::string>> names;  // what a name resolves to
  misc::IPFilter filter;
  std::string peer = "10.0.0.5";  // where a TCP connect lands
  Error enter, connect, open, reg, answer;
  bool spare = false;  // a spare connection serves the data WebSocket

  Steps steps;
  Answers answers;
  std::string url;
  std::vector<bool> afterDials;
  std::string kind;

  FakeDial() {
    // the host's own addresses, so that the filter never looks at this machine
    filter.interfaceAddrs = [] {
      return Result<std::vector<misc::IP>>(std::vector<misc::IP>{misc::ParseIP("192.0.2.50")});
    };
  }

  bool TakingDials() override {
    steps.push_back("taking");
    return taking;
  }
  awaitable<Error> CheckRequested() override {
    steps.push_back("policy");
    ResolveFn resolve = [this](std::string host) -> awaitable<Result<std::vector<std::string>>> {
      auto it = names.find(host);
      if (it == names.end()) co_return Error::New("no such host");
      co_return it->second;
    };
    co_return co_await CheckRequestedTarget(subnets, t.address, t.carrier, resolve);
  }
  Error Enter() override {
    steps.push_back("enter");
    return enter;
  }
  awaitable<Error> ConnectTarget(std::string host, std::string port) override {
    steps.push_back("connect " + host + " " + port);
    if (connect) co_return connect;
    const asio::ip::tcp::endpoint ep(asio::ip::make_address(peer), static_cast<uint16_t>(std::stoi(port)));
    co_return CheckConnectedPeer(filter, subnets, ep, t.address, t.carrier);
  }
  awaitable<Error> OpenServer(std::string u, bool& usedSpare) override {
    steps.push_back("open");
    url = u;
    usedSpare = spare;
    co_return open;
  }
  awaitable<Error> Register() override {
    steps.push_back("register");
    co_return reg;
  }
  awaitable<Error> Answer(std::string status, bool carrierReply) override {
    steps.push_back("answer");
    answers.emplace_back(status, carrierReply);
    co_return answer;
  }
  void AfterServerDial(bool usedSpare) override {
    steps.push_back("after");
    afterDials.push_back(usedSpare);
  }
  awaitable<void> Close() override {
    steps.push_back("close");
    co_return;
  }
  awaitable<void> KeepAlive() override {
    steps.push_back("keepalive");
    co_return;
  }
  void MarkRelaying(const char* k) override {
    steps.push_back("mark");
    kind = k;
  }
  void Relay() override { steps.push_back("relay"); }
};

// A plain TCP dial, changed by `world`, run with its ERROR lines captured.
bool dial(FakeDial& f, const std::function<void(FakeDial&)>& world, std::vector<std::string>& errors) {
  f.t = DialTarget{"d1", "tcp", "10.0.0.5:22", false, "wss://server.test/ws"};
  world(f);
  orv::testing::StderrCapture cap;
  const bool relayed = runHere(RunDial(f.t, f));
  errors = errorLines(cap);
  return relayed;
}

const Steps kRelayedTCP = {"taking",    "policy", "enter", "connect 10.0.0.5 22", "open", "register", "answer", "after",
                           "keepalive", "mark",   "relay"};
const Steps kRefusedAtConnect = {"taking", "policy", "enter", "connect 10.0.0.5 22", "close", "answer"};

TEST(DialSequence, FailuresAreAnsweredWithTheirTextAndLoggedOnce) {
  const std::string target = "Connection[d1]: connect to target tcp/10.0.0.5:22 failed: ";
  struct Case {
    const char* name;
    std::function<void(FakeDial&)> world;
    Steps steps;
    std::string status;  // the failure answer
    Steps errorLog;      // every ERROR line, in order
  };
  const Case cases[] = {
      {"stopping",
       [](FakeDial& f) { f.taking = false; },
       {"taking", "answer"},
       "the agent is stopping",
       {target + "the agent is stopping"}},
      {"requested address outside the allowed subnets",
       [](FakeDial& f) { f.subnets = {"192.168.0.0/16"}; },
       {"taking", "policy", "answer"},
       "Target 10.0.0.5 does not match any allowed subnet",
       {"Target 10.0.0.5 (10.0.0.5:22) does not match any allowed subnet [192.168.0.0/16]",
        target + "Target 10.0.0.5 does not match any allowed subnet"}},
      {"unknown network",
       [](FakeDial& f) { f.t.network = "sctp"; },
       {"taking", "policy", "answer"},
       "dial sctp: unknown network sctp",
       {"Connection[d1]: connect to target sctp/10.0.0.5:22 failed: dial sctp: unknown network sctp"}},
      {"ID already in the table",
       [](FakeDial& f) { f.enter = Error::New("Connection d1 already exists"); },
       {"taking", "policy", "enter", "answer"},
       "Connection d1 already exists",
       {target + "Connection d1 already exists"}},
      {"address without a port",
       [](FakeDial& f) { f.t.address = "10.0.0.5"; },
       {"taking", "policy", "enter", "close", "answer"},
       "dial tcp 10.0.0.5: address 10.0.0.5: missing port in address",
       {"Connection[d1]: connect to target tcp/10.0.0.5 failed: dial tcp 10.0.0.5: address 10.0.0.5: missing port in "
        "address"}},
      {"target refuses",
       [](FakeDial& f) { f.connect = Error::New("dial tcp 10.0.0.5:22: connect: connection refused"); },
       kRefusedAtConnect,
       "dial tcp 10.0.0.5:22: connect: connection refused",
       {target + "dial tcp 10.0.0.5:22: connect: connection refused"}},
      {"connected to loopback, refused by the filter",
       [](FakeDial& f) { f.peer = "127.0.0.1"; },
       kRefusedAtConnect,
       "administratively prohibited",
       {target + "administratively prohibited"}},
      {"connected to a listed address",
       [](FakeDial& f) { f.filter.blacklist = {*misc::ParseCIDR("10.0.0.0/24")}; },
       kRefusedAtConnect,
       "administratively prohibited",
       {target + "administratively prohibited"}},
      // the name resolved inside the subnets, the connect landed outside
      {"connected outside the allowed subnets",
       [](FakeDial& f) {
         f.t.address = "db.internal:22";
         f.names["db.internal"] = {"10.1.0.9"};
         f.subnets = {"10.1.0.0/16"};
       },
       {"taking", "policy", "enter", "connect db.internal 22", "close", "answer"},
       "Target 10.0.0.5 does not match any allowed subnet",
       {"Target 10.0.0.5 (db.internal:22) does not match any allowed subnet [10.1.0.0/16]",
        "Connection[d1]: connect to target tcp/db.internal:22 failed: Target 10.0.0.5 does not match any allowed "
        "subnet"}},
      {"data WebSocket fails",
       [](FakeDial& f) { f.open = Error::New("websocket: bad handshake"); },
       {"taking", "policy", "enter", "connect 10.0.0.5 22", "open", "after", "close", "answer"},
       "websocket: bad handshake",
       {"Connection[d1]: connect to server wss://server.test/ws/d1 failed: websocket: bad handshake"}},
      {"target registration refused",
       [](FakeDial& f) { f.reg = Error::New("unknown connection"); },
       {"taking", "policy", "enter", "connect 10.0.0.5 22", "open", "register", "after", "close", "answer"},
       "unknown connection",
       {"Connection[d1]: Registration failed: unknown connection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDial f;
    std::vector<std::string> errors;
    EXPECT_FALSE(dial(f, c.world, errors));
    EXPECT_EQ(f.steps, c.steps);
    EXPECT_EQ(f.answers, (Answers{{c.status, false}}));
    EXPECT_EQ(errors, c.errorLog);
  }
}

TEST(DialSequence, RelaysOnceAnsweredWithTheReplyOfItsKind) {
  struct Case {
    const char* name;
    std::function<void(FakeDial&)> world;
    Steps steps;
    Answers answers;
    std::string kind;
  };
  const Case cases[] = {
      {"tcp", [](FakeDial&) {}, kRelayedTCP, {{"", false}}, "tcp"},
      {"udp: no target connection before the relay",
       [](FakeDial& f) { f.t.network = "udp"; },
       {"taking", "policy", "enter", "open", "register", "answer", "after", "keepalive", "mark", "relay"},
       {{"", false}},
       "udp"},
      // the Carrier's dials skip the allowed subnets and get the Carrier's reply
      {"carrier",
       [](FakeDial& f) {
         f.t.carrier = true;
         f.subnets = {"192.168.0.0/16"};
       },
       kRelayedTCP,
       {{"", true}},
       "carrier"},
      {"requested name inside the allowed subnets",
       [](FakeDial& f) {
         f.t.address = "db.internal:22";
         f.names["db.internal"] = {"10.0.0.5", "10.0.0.6"};
         f.subnets = {"10.0.0.0/24"};
       },
       {"taking", "policy", "enter", "connect db.internal 22", "open", "register", "answer", "after", "keepalive",
        "mark", "relay"},
       {{"", false}},
       "tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDial f;
    std::vector<std::string> errors;
    EXPECT_TRUE(dial(f, c.world, errors));
    EXPECT_EQ(f.steps, c.steps);
    EXPECT_EQ(f.answers, c.answers);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.url, "wss://server.test/ws/d1");
    EXPECT_EQ(errors, Steps{});
  }
}

TEST(DialSequence, ALostAnswerEndsTheDialWithoutAnotherAnswer) {
  struct Case {
    const char* name;
    bool carrier;
    Error before;  // a step that failed before the answer (none: the success report is lost)
    Steps errorLog;
  };
  const Case cases[] = {
      {"success report", false, Error(), {"Connection[d1]: Registration failed: write: broken pipe"}},
      {"Carrier's success report", true, Error(), {"Connection[d1]: Carrier registration failed: write: broken pipe"}},
      {"failure answer",
       false,
       Error::New("connection refused"),
       {"Connection[d1]: connect to target tcp/10.0.0.5:22 failed: connection refused", "write: broken pipe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDial f;
    std::vector<std::string> errors;
    EXPECT_FALSE(dial(
        f,
        [&](FakeDial& d) {
          d.t.carrier = c.carrier;
          d.connect = c.before;
          d.answer = Error::New("write: broken pipe");
        },
        errors));
    EXPECT_EQ(f.answers.size(), 1u);
    EXPECT_EQ(std::count(f.steps.begin(), f.steps.end(), "close"), 1);
    EXPECT_EQ(std::count(f.steps.begin(), f.steps.end(), "relay"), 0);
    EXPECT_EQ(errors, c.errorLog);
  }
}

TEST(DialSequence, TheSpareConnectionIsReportedAfterTheAnswerAndTheIDIsEscaped) {
  FakeDial f;
  std::vector<std::string> errors;
  EXPECT_TRUE(dial(
      f,
      [](FakeDial& d) {
        d.t.id = "a b/c";
        d.spare = true;
      },
      errors));
  EXPECT_EQ(f.url, "wss://server.test/ws/a%20b%2Fc");
  EXPECT_EQ(f.afterDials, std::vector<bool>{true});
  // the next dial's spare connection is made only once this answer is out
  const auto answer = std::find(f.steps.begin(), f.steps.end(), "answer");
  const auto after = std::find(f.steps.begin(), f.steps.end(), "after");
  EXPECT_LT(answer, after);
}

}  // namespace
}  // namespace orv::extender
