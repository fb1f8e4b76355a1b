/*
 * Plays the agent's side of the protocol against a server under test. The free functions run one
 * coroutine to its end through RunAsync, so a test can call them from an ordinary thread. Connect
 * opens a control WebSocket and registers on it; the resulting transport is then handed to
 * DialServer, whose loop reads it until a read fails. Each valid dial request starts a coroutine
 * that connects the target, opens and registers a data WebSocket, answers on the control transport
 * and relays bytes. A mutex guards the state shared by that loop and the test thread.
 */
#include "agent_double.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "misc/format.hpp"
#include "netx/dial.hpp"
#include "netx/url.hpp"
#include "netx/ws.hpp"
#include "platform/clock.hpp"
#include "testsupport.hpp"

namespace orv::simtest {
namespace ep = extender_protocol;
using testsupport::RunAsync;
using namespace asio::experimental::awaitable_operators;

namespace {

// The strings are taken by value so that the coroutine frame owns them across suspensions.
// Failures of the TLS setup and of the dial both come back as the Result's error.
awaitable<Result<Opened>> openOn(wstransport::Strand strand, std::string url, std::string caPEM, std::string cookie) {
  netx::TlsClientOptions o;
  o.roots = netx::StoreFromPEM(caPEM);
  auto ctx = netx::MakeClientContext(o);
  if (!ctx) co_return ctx.error();
  netx::WsDialOptions wo;
  wo.tls = *ctx;
  // Keeps proxy settings in the environment of the test run from redirecting the dial.
  wo.proxyFromEnvironment = false;
  wo.handshakeTimeout = std::chrono::seconds(5);
  if (!cookie.empty()) wo.headers.emplace_back("Cookie", cookie);
  // The handshake runs on the same strand that the transport is given below, so the socket is used
  // from one strand from the start.
  auto r = co_await asio::co_spawn(strand, netx::DialWebSocket(url, wo), asio::use_awaitable);
  if (!r) co_return r.error();
  Opened out;
  out.setCookies = r->setCookies;
  out.trans = std::make_shared<extenderutil::ExtenderTransport>(std::move(r->ws), strand, r->remoteAddr);
  co_return out;
}

}  // namespace

Result<Opened> Open(const std::string& url, const std::string& caPEM, const std::string& cookie) {
  return RunAsync(openOn(platform::NextExecutor(), url, caPEM, cookie));
}

// The fixed host name and version are compared literally by tests that read them back from the
// server, so change them together.
ep::RegistrationRequest_v4 Registration(const std::string& id, const std::string& secret, const std::string& protocol) {
  ep::RegistrationRequest_v4 r;
  r.ClientID = id;
  r.ClientSecret = secret;
  r.Hostname = "double-host";
  r.Protocol = protocol;
  r.ClientVersion = "42.3-test";
  r.AllowRemoteUpgrades = true;
  r.FipsMode = false;
  return r;
}

// The deadline is an absolute point on the monotonic clock and stays set after the read. A caller
// that goes on reading by other means has to replace it, as Connect does.
extenderutil::ControlMessage ReadControl(const Transport& t, Millis timeout) {
  RunAsync(t->SetReadDeadline(platform::Mono() + timeout));
  return RunAsync(t->ReadControlMessage());
}

extenderutil::DataMessage ReadData(const Transport& t, Millis timeout) {
  RunAsync(t->SetReadDeadline(platform::Mono() + timeout));
  return RunAsync(t->ReadDataMessage());
}

Error WriteControl(const Transport& t, uint8_t type, const std::string& payload) {
  return RunAsync(t->WriteControlMessage(type, payload));
}
Error WriteData(const Transport& t, const std::string& data) { return RunAsync(t->WriteDataMessage(data)); }
Error SendEOF(const Transport& t) { return RunAsync(t->CloseWrite()); }
void Close(const Transport& t) { (void)RunAsync(t->Close()); }

// Every failed step returns an Error: opening, sending, reading, a reply of another type, or a
// payload that does not decode. A refused registration returns the server's own message as the
// error text.
Result<Opened> Connect(const std::string& url, const std::string& caPEM, const std::string& id,
                       const std::string& secret, const std::string& protocol, const std::string& cookie) {
  auto o = Open(url, caPEM, cookie);
  if (!o) return o.error();
  if (Error e = Send(o->trans, ep::MSG_REGISTER, Registration(id, secret, protocol))) return e;
  auto m = ReadControl(o->trans);
  if (m.err) return m.err;
  if (m.type != ep::MSG_REGISTER_REPLY) return Errorf("reply of type %d", m.type);
  ep::RegistrationReply rep;
  if (Error e = Decode(m.payload, rep)) return e;
  if (!rep.Success) return Error::New(rep.Message);
  // Replaces the 5 s deadline left by ReadControl, which would otherwise still apply to the later
  // reads of DialServer's loop.
  RunAsync(o->trans->SetReadDeadline(platform::Deadline{}));
  return o;
}

// ---------------------------------------------------------------- DialServer

struct DialServer::State : std::enable_shared_from_this<DialServer::State> {
  // The constructor fills the transport and the strings before it spawns run(), and nothing
  // changes them later, so the coroutines read them without the lock.
  Transport control;
  std::string baseURL, caPEM, id, secret;
  // Guards the four members below. It is never held across a co_await.
  mutable std::mutex mu;
  std::vector<extenderutil::ControlMessage> others;
  // Counts accepted requests before their outcome is known, so dials that fail are included.
  int dials = 0;
  bool answerUpgrades = false;
  std::string upgradeError;

  // An empty status reports success; any other text is the reason for the failure.
  awaitable<void> reply(const std::string& connID, const std::string& status) {
    ep::DialReply r;
    r.ID = connID;
    r.Status = status;
    auto b = secsh::Marshal(r);
    (void)co_await control->WriteControlMessage(ep::MSG_DIAL_REPLY, b->View());
  }

  // Runs on a strand of its own, which the target socket uses.
  awaitable<void> dial(ep::DialRequest req) {
    // Keeps the State alive until the relay ends, even if the DialServer is destroyed first.
    auto self = shared_from_this();
    // Splits at the last colon, so colons inside an IPv6 host stay in the host part: "[::1]:22"
    // gives "[::1]" and "22".
    auto hp = req.Address.rfind(':');
    auto sock = co_await netx::ConnectTCP(req.Address.substr(0, hp), req.Address.substr(hp + 1));
    if (!sock) {
      co_await reply(req.ID, sock.error().Text());
      co_return;
    }
    // The target is connected first, so an unreachable one costs no data WebSocket.
    auto opened = co_await openOn(platform::NextExecutor(), baseURL + "/" + netx::PathEscape(req.ID), caPEM, "");
    if (!opened) {
      co_await reply(req.ID, opened.error().Text());
      co_return;
    }
    auto data = opened->trans;
    ep::TargetRegistrationRequest tr;
    tr.ClientID = id;
    tr.ClientSecret = secret;
    auto b = secsh::Marshal(tr);
    (void)co_await data->WriteControlMessage(ep::MSG_TARGET_REGISTER, b->View());
    auto m = co_await data->ReadControlMessage();
    ep::TargetRegistrationReply rep;
    // The order matters: the payload is decoded only if its type fits, and Success is read only
    // after decoding worked.
    if (m.err || m.type != ep::MSG_TARGET_REGISTER_REPLY || secsh::Unmarshal(m.payload, rep) || !rep.Success) {
      co_await reply(req.ID, "target registration failed");
      (void)co_await data->Close();
      co_return;
    }
    co_await reply(req.ID, "");
    bool failed = false;
    // Both lambdas refer to locals of this frame, which is sound because the frame waits for both
    // of them before it goes on.
    auto up = [&]() -> awaitable<void> {  // target to server
      std::vector<char> buf(65536);
      for (;;) {
        auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), use_nothrow);
        // The target's end of data closes only the sending half of the data connection; `down` can
        // still deliver what the server sends.
        if (ec == asio::error::eof) {
          (void)co_await data->CloseWrite();
          co_return;
        }
        if (ec || co_await data->WriteDataMessage(std::string_view(buf.data(), n))) {
          failed = true;
          boost::system::error_code ig;
          // Closing both ends makes the pending read of the other direction fail. Without it the
          // joint wait below might not finish.
          sock->close(ig);
          (void)co_await data->Close();
          co_return;
        }
      }
    };
    auto down = [&]() -> awaitable<void> {  // server to target
      for (;;) {
        auto dm = co_await data->ReadDataMessage();
        boost::system::error_code ec;
        if (dm.err.Is(ErrEOF())) {
          sock->shutdown(asio::socket_base::shutdown_send, ec);
          co_return;
        }
        if (!dm.err) {
          auto [wec, wn] = co_await asio::async_write(*sock, asio::buffer(dm.data), use_nothrow);
          // Only a successful write continues; a read error and a write error share the teardown
          // below.
          if (!wec) continue;
        }
        failed = true;
        sock->close(ec);
        (void)co_await data->Close();
        co_return;
      }
    };
    // Waits for both directions, so a half-closed connection lives on until the other half ends
    // too.
    co_await (up() && down());
    boost::system::error_code ec;
    sock->close(ec);
    (void)co_await data->Close();
  }

  awaitable<void> run() {
    auto self = shared_from_this();
    for (;;) {
      auto m = co_await control->ReadControlMessage();
      // Closing the control transport ends the loop here. Relays already started are not stopped
      // by it.
      if (m.err) co_return;
      if (m.type == ep::MSG_UPGRADE_UPLOAD_REQUEST) {
        ep::UpgradeUploadRequest offer;
        std::string err;
        bool answer;
        {
          std::lock_guard lk(mu);
          // The settings are copied out so that the lock is released before the reply is awaited.
          answer = answerUpgrades;
          err = upgradeError;
        }
        if (answer && !secsh::Unmarshal(m.payload, offer)) {
          ep::UpgradeUploadResponse r;
          r.Filename = offer.Filename;
          r.UploadID = offer.UploadID;
          r.ErrorMsg = err;
          auto b = secsh::Marshal(r);
          (void)co_await control->WriteControlMessage(ep::MSG_UPGRADE_UPLOAD_RESPONSE, b->View());
        }
      }
      // An upgrade offer also reaches this branch, so Others() reports it whether or not it was
      // answered.
      if (m.type != ep::MSG_DIAL) {
        std::lock_guard lk(mu);
        others.push_back(std::move(m));
        continue;
      }
      ep::DialRequest req;
      // A request that does not decode or has another version is dropped, neither counted nor
      // answered.
      if (secsh::Unmarshal(m.payload, req) || req.Version != ep::DialRequest::kVersion) continue;
      {
        std::lock_guard lk(mu);
        ++dials;
      }
      // Each dial runs detached on its own, so a slow target does not hold up the control loop.
      asio::co_spawn(
          platform::NextExecutor(), [self, req]() mutable { return self->dial(std::move(req)); }, asio::detached);
    }
  }
};

DialServer::DialServer(Transport control, std::string baseURL, std::string caPEM, std::string id, std::string secret)
    : st_(std::make_shared<State>()) {
  st_->control = std::move(control);
  st_->baseURL = std::move(baseURL);
  st_->caPEM = std::move(caPEM);
  st_->id = std::move(id);
  st_->secret = std::move(secret);
  asio::co_spawn(
      st_->control->GetStrand(), [st = st_] { return st->run(); }, asio::detached);
}

// Makes the loop's pending read fail, which ends run(). The State is freed when the last coroutine
// holding it finishes.
DialServer::~DialServer() { Close(st_->control); }

std::vector<extenderutil::ControlMessage> DialServer::Others() const {
  std::lock_guard lk(st_->mu);
  return st_->others;
}

void DialServer::AnswerUpgrades(std::string errorMsg) {
  std::lock_guard lk(st_->mu);
  st_->answerUpgrades = true;
  st_->upgradeError = std::move(errorMsg);
}

int DialServer::Dials() const {
  std::lock_guard lk(st_->mu);
  return st_->dials;
}

}  // namespace orv::simtest
