// The WebSocket transport and framing against a third-party WebSocket peer
// (python3-websockets) over real TLS on loopback.
#include <signal.h>

#include <future>

#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "extenderutil/transport.hpp"
#include "netx/ws.hpp"
#include "platform/clock.hpp"
#include "testsupport.hpp"
#include "wstransport/wstransport.hpp"

namespace orv {
namespace {

using extenderutil::ExtenderTransport;
using testsupport::ChildProcess;
using testsupport::RunAsync;
using wstransport::MessageType;
using wstransport::WsTransport;
using namespace std::chrono_literals;

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testsupport::TestPKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    peer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", testsupport::SourceDir() + "/tests/wstransport/ws_peer.py",
                                 pki_->serverCert, pki_->serverKey});
    auto line = peer_->WaitFor("PORT ");
    ASSERT_TRUE(line) << "peer did not start: " << peer_->Output();
    port_ = std::stoi(line->substr(5));
  }

  // Opens a WebSocket to the peer and returns the stream with its strand.
  std::pair<netx::WsStreamPtr, wstransport::Strand> dial(const std::string& path = "/t") {
    auto strand = platform::NextExecutor();
    netx::TlsClientOptions o;
    o.roots = netx::StoreFromPEM(pki_->caPEM);
    auto ctx = netx::MakeClientContext(o);
    EXPECT_TRUE(ctx) << ctx.error().Text();
    netx::WsDialOptions wo;
    wo.tls = *ctx;
    wo.proxyFromEnvironment = false;
    const std::string url = "wss://127.0.0.1:" + std::to_string(port_) + path;
    auto r = RunAsync(asio::co_spawn(strand, netx::DialWebSocket(url, wo), asio::use_awaitable));
    EXPECT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(peer_->WaitFor("OPEN"));
    return {std::move(r->ws), strand};
  }

  std::shared_ptr<WsTransport> transport(bool eof = true) {
    auto [ws, strand] = dial();
    return WsTransport::New(std::move(ws), strand, "peer", eof);
  }

  static Error write(const std::shared_ptr<WsTransport>& t, MessageType type, const std::string& data) {
    return RunAsync(t->WriteMessage(type, data));
  }
  static wstransport::ReadResult read(const std::shared_ptr<WsTransport>& t) { return RunAsync(t->ReadMessage()); }

  static testsupport::TestPKI* pki_;
  std::unique_ptr<ChildProcess> peer_;
  int port_ = 0;
};

testsupport::TestPKI* TransportTest::pki_ = nullptr;

TEST_F(TransportTest, BinaryMessagesTravelWholeBothWays) {
  auto t = transport();
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(write(t, MessageType::Binary, big));
  EXPECT_TRUE(peer_->WaitFor("BIN 200000"));
  auto r = read(t);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.type, MessageType::Binary);
  EXPECT_EQ(r.data, big);
  (void)RunAsync(t->Close());
}

TEST_F(TransportTest, OurEndOfStreamLeavesTheOtherDirectionOpen) {
  auto t = transport();
  ASSERT_FALSE(RunAsync(t->SendEOF()));
  EXPECT_TRUE(peer_->WaitFor("TEXT EOF"));
  // writing is over, in every form
  EXPECT_EQ(write(t, MessageType::Binary, "x").Text(), "transport is already closed for writing");
  EXPECT_EQ(RunAsync(t->SendEOF()).Text(), "transport is already closed for writing");
  // reading goes on
  auto r = read(t);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data, "after-eof");
  // the close frame is refused too, so the socket is just closed
  (void)RunAsync(t->Close());
  auto closed = peer_->WaitFor("CLOSED");
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, "CLOSED 1006");
}

TEST_F(TransportTest, PeerEndOfStreamEndsReadingButNotWriting) {
  auto t = transport();
  ASSERT_FALSE(write(t, MessageType::Binary, "cmd:text:EOF"));
  auto r = read(t);
  EXPECT_TRUE(r.err.Is(ErrEOF())) << r.err.Text();
  // every later read ends at once, without touching the connection
  EXPECT_TRUE(read(t).err.Is(ErrEOF()));
  ASSERT_FALSE(write(t, MessageType::Binary, "still-open"));
  EXPECT_TRUE(peer_->WaitFor("BIN 10"));
  (void)RunAsync(t->Close());
}

TEST_F(TransportTest, TextOtherThanEOFIsAMessageAndEOFNeedsSupport) {
  auto t = transport();
  ASSERT_FALSE(write(t, MessageType::Binary, "cmd:text:hello"));
  auto r = read(t);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.type, MessageType::Text);
  EXPECT_EQ(r.data, "hello");
  (void)RunAsync(t->Close());

  auto plain = transport(false);
  EXPECT_EQ(RunAsync(plain->SendEOF()).Text(), "transport does not support SendEOF");
  ASSERT_FALSE(write(plain, MessageType::Binary, "cmd:text:EOF"));
  auto r2 = read(plain);
  ASSERT_FALSE(r2.err);
  EXPECT_EQ(r2.type, MessageType::Text);
  EXPECT_EQ(r2.data, "EOF");
  (void)RunAsync(plain->Close());
}

TEST_F(TransportTest, PeerCloseCodesMapToErrors) {
  struct Case {
    int code;
    bool endOfInput;
  };
  for (const Case c : {Case{1000, true}, Case{1001, false}, Case{1011, false}, Case{1006, false}}) {
    SCOPED_TRACE(c.code);
    auto t = transport();
    ASSERT_FALSE(write(t, MessageType::Binary, "cmd:close:" + std::to_string(c.code)));
    auto r = read(t);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Is(ErrEOF()), c.endOfInput) << r.err.Text();
    if (!c.endOfInput) {
      EXPECT_EQ(r.err.CloseCode(), c.code) << r.err.Text();
      EXPECT_NE(r.err.Text().find(std::to_string(c.code)), std::string::npos);
    }
    (void)RunAsync(t->Close());
  }
}

TEST_F(TransportTest, CloseSendsAnEmptyCloseFrameAndIsSafeToRepeat) {
  auto t = transport();
  EXPECT_FALSE(RunAsync(t->Close()));
  auto closed = peer_->WaitFor("CLOSED");
  ASSERT_TRUE(closed);
  // no status code in the frame
  EXPECT_EQ(*closed, "CLOSED 1005");
  EXPECT_TRUE(RunAsync(t->Close()));  // reports the closed socket, harmlessly
  EXPECT_TRUE(read(t).err);
  EXPECT_TRUE(write(t, MessageType::Binary, "x"));
}

TEST_F(TransportTest, PeerPingIsAnsweredWithItsPayload) {
  auto t = transport();
  ASSERT_FALSE(write(t, MessageType::Binary, "cmd:ping:abc"));
  // the pong is sent while reading
  auto r = read(t);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.data, "pong-ok");
  EXPECT_TRUE(peer_->WaitFor("PONG-OK abc"));
  (void)RunAsync(t->Close());
}

TEST_F(TransportTest, ControlFramingOnTheWire) {
  auto [ws, strand] = dial();
  ExtenderTransport et(std::move(ws), strand, "peer");
  // type 16 with 3 payload bytes is one binary message of 8 bytes
  ASSERT_FALSE(RunAsync(et.WriteControlMessage(16, "abc")));
  EXPECT_TRUE(peer_->WaitFor("BIN 8"));
  auto echoed = RunAsync(et.Ws()->ReadMessage());
  ASSERT_FALSE(echoed.err);
  EXPECT_EQ(echoed.data, std::string("\x10\x00\x00\x00\x03"
                                     "abc",
                                     8));

  struct Case {
    std::string hex;
    int type;
    std::string payload;
    std::string err;
  };
  const Case cases[] = {
      {"0300000000", 3, "", ""},
      {"0300000002aabbcc", 3, "\xaa\xbb", ""},  // bytes after the payload are ignored
      {"0300000005aabb", 0, "", "Truncated message"},
      {"", 0, "", "EOF"},
      {"03", 0, "", "EOF"},
      {"0300", 0, "", "unexpected EOF"},
      {"03000000", 0, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    ASSERT_FALSE(RunAsync(et.WriteDataMessage("cmd:hex:" + c.hex)));
    auto m = RunAsync(et.ReadControlMessage());
    if (c.err.empty()) {
      ASSERT_FALSE(m.err) << m.err.Text();
      EXPECT_EQ(m.type, c.type);
      EXPECT_EQ(m.payload, c.payload);
    } else {
      EXPECT_EQ(m.err.Text(), c.err);
    }
  }
  // the empty message is the end of input the dispatch loop treats as orderly
  ASSERT_FALSE(RunAsync(et.WriteDataMessage("cmd:hex:")));
  EXPECT_TRUE(RunAsync(et.ReadControlMessage()).err.Is(ErrEOF()));

  // a text message is not a control or data message
  ASSERT_FALSE(RunAsync(et.WriteDataMessage("cmd:text:hi")));
  EXPECT_EQ(RunAsync(et.ReadControlMessage()).err.Text(), "Unexpected websocket message type 1");
  ASSERT_FALSE(RunAsync(et.WriteDataMessage("cmd:text:hi")));
  EXPECT_EQ(RunAsync(et.ReadDataMessage()).err.Text(), "Unexpected websocket message type 1");
  (void)RunAsync(et.Close());
}

TEST_F(TransportTest, KeepAliveKeepsAnAnsweringPeerAndDropsASilentOne) {
  auto t = transport();
  RunAsync(t->SetKeepalive(400ms));
  // pongs are seen by a pending read, as in every user of the transport
  auto pending = asio::co_spawn(platform::IoExecutor(), t->ReadMessage(), asio::use_future);
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout) << "an answering peer was dropped";
  ASSERT_FALSE(write(t, MessageType::Binary, "alive"));
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto echoed = pending.get();
  ASSERT_FALSE(echoed.err) << echoed.err.Text();
  EXPECT_EQ(echoed.data, "alive");

  peer_->Signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  auto silent = asio::co_spawn(platform::IoExecutor(), t->ReadMessage(), asio::use_future);
  ASSERT_EQ(silent.wait_for(5s), std::future_status::ready) << "keep-alive did not close a silent connection";
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_TRUE(silent.get().err);
  // silence longer than the timeout, found at a check every half timeout;
  // the silence began with the peer's last pong, which may have come up to
  // half a timeout before the stop
  EXPECT_GE(took, 200ms);
  EXPECT_LE(took, 2500ms);
  peer_->Signal(SIGCONT);
}

TEST_F(TransportTest, KeepAliveScheduleFollowsTheClock) {
  platform::FakeClock clock;
  platform::SetClockForTesting(&clock);
  auto t = transport();
  RunAsync(t->SetKeepalive(30s));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(clock.Requested().back(), 15s);  // the first ping after half the timeout
  peer_->Signal(SIGSTOP);                    // nothing answers from now on
  for (int i = 0; i < 3; ++i) {
    clock.AdvanceToNextDeadline();
    ASSERT_TRUE(clock.WaitForSleepers(1)) << "round " << i;
    EXPECT_EQ(clock.Requested().back(), 15s);
  }
  // 45 s after the last sign of life the check finds more than 30 s of silence
  clock.AdvanceToNextDeadline();
  auto r = asio::co_spawn(platform::IoExecutor(), t->ReadMessage(), asio::use_future);
  EXPECT_EQ(r.wait_for(5s), std::future_status::ready);
  platform::SetClockForTesting(nullptr);
  peer_->Signal(SIGCONT);
}

TEST_F(TransportTest, HalfClosedConnectionEndsAtTheNextPing) {
  auto t = transport();
  RunAsync(t->SetKeepalive(400ms));
  ASSERT_FALSE(RunAsync(t->SendEOF()));
  // the refused ping closes the transport within half the interval
  auto r = asio::co_spawn(
      platform::IoExecutor(),
      [t]() -> awaitable<wstransport::ReadResult> {
        (void)co_await t->ReadMessage();  // "after-eof"
        co_return co_await t->ReadMessage();
      },
      asio::use_future);
  ASSERT_EQ(r.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(r.get().err);
  EXPECT_TRUE(peer_->WaitFor("CLOSED"));
}

// Writes 1 MiB messages until one fails (a peer that stops reading holds one
// of them); returns the error and the number of messages written.
std::future<std::pair<Error, int>> writeUntilStuck(const std::shared_ptr<WsTransport>& t) {
  return asio::co_spawn(
      t->GetStrand(),
      [t]() -> awaitable<std::pair<Error, int>> {
        const std::string chunk(1 << 20, 'x');
        for (int i = 0; i < 4096; ++i) {
          if (Error e = co_await t->WriteMessage(MessageType::Binary, chunk)) co_return std::pair{e, i};
        }
        co_return std::pair{Error(), 4096};
      },
      asio::use_future);
}

// A peer that stops reading (stopped, so its socket buffers fill up) holds a
// write for ever; neither Close nor the keep-alive may wait behind it.
TEST_F(TransportTest, StuckWriteHoldsNeitherCloseNorTheKeepAlive) {
  struct Case {
    const char* name;
    bool keepAlive;  // the keep-alive ends it, else an explicit Close
  };
  for (const Case c : {Case{"close", false}, Case{"keep-alive", true}}) {
    SCOPED_TRACE(c.name);
    auto t = transport();
    if (c.keepAlive) RunAsync(t->SetKeepalive(400ms));
    peer_->Signal(SIGSTOP);
    auto writer = writeUntilStuck(t);
    // the writes fill the socket buffers and then wait for room
    ASSERT_EQ(writer.wait_for(1500ms), std::future_status::timeout) << "the peer's buffers took everything";
    const auto start = std::chrono::steady_clock::now();
    if (!c.keepAlive) {
      auto closed = asio::co_spawn(t->GetStrand(), t->Close(), asio::use_future);
      ASSERT_EQ(closed.wait_for(5s), std::future_status::ready) << "Close waited behind the stuck write";
      (void)closed.get();
      // one second for the write path, up to one more for the close frame
      EXPECT_LE(std::chrono::steady_clock::now() - start, 3s);
    }
    ASSERT_EQ(writer.wait_for(6s), std::future_status::ready) << "the stuck write never ended";
    auto [err, n] = writer.get();
    EXPECT_TRUE(err) << "wrote " << n << " MiB to a stopped peer";
    EXPECT_LE(std::chrono::steady_clock::now() - start, 5s);
    peer_->Signal(SIGCONT);
    peer_->WaitFor("CLOSED");
  }
}

// With a write timeout, a peer that stops reading ends the connection once a
// write has waited that long for room: the stuck write fails, so does every
// write queued behind it, and a pending read ends. An answering peer is not
// affected by the timeout.
TEST_F(TransportTest, WriteTimeoutEndsAStuckConnectionAndReleasesEveryWrite) {
  auto t = transport();
  RunAsync(t->SetWriteTimeout(3s));
  const std::string big(1 << 20, 'b');
  ASSERT_FALSE(write(t, MessageType::Binary, big));
  EXPECT_EQ(read(t).data.size(), big.size());

  auto pending = asio::co_spawn(platform::IoExecutor(), t->ReadMessage(), asio::use_future);
  peer_->Signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  auto writer = writeUntilStuck(t);
  // the writes fill the socket buffers and then one waits for room; the
  // writes queued now wait behind it
  ASSERT_EQ(writer.wait_for(1s), std::future_status::timeout) << "the peer's buffers took everything";
  std::vector<std::future<Error>> queued;
  for (int i = 0; i < 20; ++i) {
    queued.push_back(
        asio::co_spawn(platform::IoExecutor(), t->WriteMessage(MessageType::Binary, "queued"), asio::use_future));
  }
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready) << "the stuck write never ended";
  auto [err, n] = writer.get();
  EXPECT_TRUE(err.Text().ends_with(": i/o timeout")) << err.Text() << " after " << n << " MiB";
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 3s);
  for (auto& q : queued) {
    ASSERT_EQ(q.wait_for(5s), std::future_status::ready) << "a queued write was not released";
    EXPECT_TRUE(q.get());
  }
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the pending read did not end";
  EXPECT_TRUE(pending.get().err);
  EXPECT_TRUE(t->WriteStalled());
  peer_->Signal(SIGCONT);
  EXPECT_TRUE(peer_->WaitFor("CLOSED"));
}

}  // namespace
}  // namespace orv
