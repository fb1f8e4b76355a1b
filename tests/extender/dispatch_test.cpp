// The dispatch loop's decisions without a server: each control message,
// well or badly encoded, with and without a free place among the requests in
// flight and with and without the Carrier's handlers, against fakes that
// record the actions taken.
#include "extender/dispatch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "extender/control.hpp"
#include "misc/format.hpp"
#include "secsh/marshal.hpp"
#include "stderr_capture.hpp"

namespace orv::extender {
namespace {

namespace proto = extender_protocol;
using Calls = std::vector<std::string>;

template <class R>
std::string encode(const R& r) {
  auto enc = secsh::Marshal(r);
  return enc ? std::string(enc->View()) : std::string();
}

std::string dialOf(const std::string& id, uint32_t version = proto::DialRequest::kVersion) {
  proto::DialRequest r;
  r.Version = version;
  r.ID = id;
  r.Network = "tcp";
  r.Address = "10.0.0.5:22";
  return encode(r);
}

std::string carrierDialOf(const std::string& id, uint32_t version = proto::CarrierDialRequest::kVersion) {
  proto::CarrierDialRequest r;
  r.Version = version;
  r.ID = id;
  return encode(r);
}

std::string upgradeOf(const std::string& name) {
  proto::UpgradeUploadRequest r;
  r.Filename = name;
  return encode(r);
}

struct FakeCarrier final : CarrierHooks {
  explicit FakeCarrier(Calls& c) : calls(c) {}
  void OnCarrierDial(std::shared_ptr<ControlPort>, proto::CarrierDialRequest req, std::shared_ptr<void> slot) override {
    calls.push_back("carrier dial " + req.ID + (slot ? "" : " without a place"));
  }
  void OnFileTransfer(std::shared_ptr<ControlPort>, uint8_t type, std::string payload,
                      std::shared_ptr<void> slot) override {
    calls.push_back(Sprintf("transfer %d %s", static_cast<int>(type), payload) + (slot ? "" : " without a place"));
  }
  void OnKioskPasswordResponse(const std::string& payload) override { calls.push_back("kiosk " + payload); }
  awaitable<std::string> ContainerImagesInUse() override { co_return std::string(); }
  Calls& calls;
};

struct FakeActions final : DispatchActions {
  int places = 1;  // free places among the requests in flight
  bool carrier = true;
  Calls calls;
  FakeCarrier hooks{calls};

  std::shared_ptr<void> TakeRequestSlot() override {
    calls.push_back("place");
    if (places == 0) return nullptr;
    --places;
    return std::make_shared<int>(0);
  }
  void Dial(proto::DialRequest req, std::shared_ptr<void> slot) override {
    calls.push_back("dial " + req.ID + " " + req.Network + "/" + req.Address + (slot ? "" : " without a place"));
  }
  awaitable<void> RefuseDial(std::string id) override {
    calls.push_back("refuse " + id);
    co_return;
  }
  awaitable<void> UpgradeUpload(proto::UpgradeUploadRequest req) override {
    calls.push_back("upgrade " + req.Filename);
    co_return;
  }
  CarrierHooks* Carrier() override { return carrier ? &hooks : nullptr; }
  std::shared_ptr<ControlPort> Control() override { return nullptr; }
};

std::vector<std::string> linesOf(const orv::testing::StderrCapture& cap, const std::string& level) {
  std::vector<std::string> out;
  const std::string tag = "[" + level + "] ";
  for (const auto& l : cap.Lines()) {
    const size_t at = l.find(tag);
    if (at != std::string::npos) out.push_back(l.substr(at + tag.size()));
  }
  return out;
}

TEST(Dispatch, EachMessageGetsItsAction) {
  const std::string head = "Connection[control]: failed to decode ";
  struct Case {
    const char* name;
    uint8_t type;
    std::string payload;
    int places;
    bool carrier;
    Calls calls;
    Calls errors;  // the ERROR lines, in order
  };
  const Case cases[] = {
      {"dial", proto::MSG_DIAL, dialOf("d1"), 1, true, {"place", "dial d1 tcp/10.0.0.5:22"}, {}},
      {"dial past the limit: answered at once", proto::MSG_DIAL, dialOf("d1"), 0, true, {"place", "refuse d1"}, {}},
      {"dial that does not decode: no place taken",
       proto::MSG_DIAL,
       "\x01",
       1,
       true,
       {},
       {head + "dial request message: unexpected EOF"}},
      {"dial of another version",
       proto::MSG_DIAL,
       dialOf("d1", 7),
       1,
       true,
       {},
       {head + "dial request message: unsupported protocol version 7"}},
      {"carrier dial", proto::MSG_CARRIER_DIAL, carrierDialOf("c1"), 1, true, {"place", "carrier dial c1"}, {}},
      {"carrier dial past the limit",
       proto::MSG_CARRIER_DIAL,
       carrierDialOf("c1"),
       0,
       true,
       {"place", "refuse c1"},
       {}},
      {"carrier dial of another version",
       proto::MSG_CARRIER_DIAL,
       carrierDialOf("c1", 1),
       1,
       true,
       {},
       {head + "dial request message: unsupported protocol version 1"}},
      {"carrier dial without the Carrier",
       proto::MSG_CARRIER_DIAL,
       carrierDialOf("c1"),
       1,
       false,
       {},
       {"Connection[control]: invalid message from server: 6"}},
      // transfers take their place before the Carrier decodes them
      {"file upload", proto::MSG_CARRIER_FILE_UPLOAD_REQUEST, "raw", 1, true, {"place", "transfer 11 raw"}, {}},
      {"file download", proto::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, "raw", 1, true, {"place", "transfer 9 raw"}, {}},
      {"file delete", proto::MSG_CARRIER_FILE_DELETE_REQUEST, "raw", 1, true, {"place", "transfer 14 raw"}, {}},
      {"file upload past the limit: dropped", proto::MSG_CARRIER_FILE_UPLOAD_REQUEST, "raw", 0, true, {"place"}, {}},
      {"file upload without the Carrier",
       proto::MSG_CARRIER_FILE_UPLOAD_REQUEST,
       "raw",
       1,
       false,
       {},
       {"Connection[control]: invalid message from server: 11"}},
      {"kiosk password: no place", proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, "raw", 0, true, {"kiosk raw"}, {}},
      {"kiosk password without the Carrier",
       proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE,
       "raw",
       1,
       false,
       {},
       {"Connection[control]: invalid message from server: 21"}},
      {"upgrade upload: no place",
       proto::MSG_UPGRADE_UPLOAD_REQUEST,
       upgradeOf("agent.rpm"),
       0,
       true,
       {"upgrade agent.rpm"},
       {}},
      {"upgrade upload that does not decode",
       proto::MSG_UPGRADE_UPLOAD_REQUEST,
       "",
       1,
       true,
       {},
       {head + "upgrade file upload response message: EOF"}},
      {"upgrade part without an upload: dropped quietly", proto::MSG_UPGRADE_FILE_UPLOAD, "raw", 1, true, {}, {}},
      {"a reply the agent sends, not takes",
       proto::MSG_DIAL_REPLY,
       "raw",
       1,
       true,
       {},
       {"Connection[control]: invalid message from server: 1"}},
      {"unknown type", 42, "raw", 1, true, {}, {"Connection[control]: invalid message from server: 42"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeActions act;
    act.places = c.places;
    act.carrier = c.carrier;
    orv::testing::StderrCapture cap;
    asio::io_context io;
    auto done = asio::co_spawn(io, DispatchControlMessage(c.type, c.payload, act), asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(act.calls, c.calls);
    EXPECT_EQ(linesOf(cap, "ERROR"), c.errors);
  }
}

}  // namespace
}  // namespace orv::extender
