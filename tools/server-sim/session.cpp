// Accepted control connections (AgentSession) and data connections (DataConn).
#include <boost/beast/websocket/stream.hpp>

#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "server-sim/internal.hpp"

namespace orv::serversim {
namespace ep = extender_protocol;
namespace websocket = boost::beast::websocket;
using namespace asio::experimental::awaitable_operators;

// Runs on the transport's strand, so *closing can be tested and set without a lock. Code 0 ends
// through the transport's own Close; any other code goes to the socket directly, with a close
// frame first unless the code is 1006. raw and closing are plain pointers, so the caller must keep
// their owner alive until this returns, which the Close methods do by holding self.
awaitable<void> CloseWebSocket(std::shared_ptr<extenderutil::ExtenderTransport> trans, netx::WsStream* raw,
                               bool* closing, int code) {
  co_await asio::co_spawn(
      trans->GetStrand(),
      [trans, raw, closing, code]() -> awaitable<void> {
        // The first caller wins. A later caller returns at once, possibly while the first is still
        // waiting for the close handshake, so a return does not prove that the socket is already
        // closed.
        if (*closing) co_return;
        *closing = true;
        if (code == 0) {
          (void)co_await trans->Close();  // ending: a failed close changes nothing
          co_return;
        }
        // WebSocket reserves 1006 for a connection lost without a close frame, and it may not be
        // sent in one. Asking for it therefore skips the handshake and just drops the TCP
        // connection.
        if (code != 1006 && raw->is_open()) {
          // A peer that does not answer the close frame would hold async_close up; the timer
          // limits that to one second, and whichever finishes first cancels the other.
          asio::steady_timer t(trans->GetStrand(), std::chrono::seconds(1));
          co_await (raw->async_close(websocket::close_reason(static_cast<uint16_t>(code)), use_nothrow) ||
                    t.async_wait(use_nothrow));
        }
        // Errors go into ec and are ignored: the peer may have disconnected already, and close
        // must still run after a failed shutdown.
        boost::system::error_code ec;
        auto& sock = boost::beast::get_lowest_layer(*raw);
        sock.shutdown(asio::socket_base::shutdown_both, ec);
        sock.close(ec);
      },
      asio::use_awaitable);
}

// ---------------------------------------------------------------- DataConn

DataConn::DataConn(Init init)
    : id_(std::move(init.id)),
      service_(std::move(init.service)),
      cookie_(std::move(init.cookie)),
      reg_(std::move(init.reg)),
      trans_(std::move(init.trans)),
      raw_(init.raw) {}

DataConn::~DataConn() = default;

// Each call sets a fresh 30 second write deadline before it sends. The local copy of trans_ keeps
// the transport alive while the coroutine is suspended.
awaitable<Error> DataConn::Write(std::string data) {
  auto t = trans_;
  co_await t->SetWriteDeadline(platform::Mono() + std::chrono::seconds(30));
  co_return co_await t->WriteDataMessage(data);
}

awaitable<Error> DataConn::SendEOF() { co_return co_await trans_->CloseWrite(); }

// Setting the deadline and reading happen in one coroutine on the strand, in that order, so the
// timeout applies to this read. The lambda captures the transport rather than this, so it does not
// depend on the DataConn.
awaitable<DataRead> DataConn::Read(Millis timeout) {
  auto t = trans_;
  co_return co_await asio::co_spawn(
      t->GetStrand(),
      [t, timeout]() -> awaitable<DataRead> {
        co_await t->SetReadDeadline(platform::Mono() + timeout);
        auto m = co_await t->ReadDataMessage();
        DataRead out;
        // End of stream also arrives as an error, so it must be tested first. It is reported as
        // eof with err left empty, which means callers have to check eof as well as err. eofMarker
        // tells whether the transport saw an explicit marker.
        if (m.err.Is(ErrEOF())) {
          out.eof = true;
          out.eofMarker = t->EOFMarkerReceived();
        } else if (m.err) {
          out.err = m.err;
        } else {
          out.data = std::move(m.data);
        }
        co_return out;
      },
      asio::use_awaitable);
}

awaitable<void> DataConn::Close(int code) {
  // CloseWebSocket holds the address of closed_, so the object has to outlive the suspended call.
  auto self = shared_from_this();
  co_await CloseWebSocket(trans_, static_cast<netx::WsStream*>(raw_), &closed_, code);
}

// One datagram becomes exactly one data message; ReadDatagram relies on that and decodes one
// message at a time. The version is sent as given, so a caller can send one that the other side
// does not expect.
awaitable<Error> DataConn::WriteDatagram(std::string key, std::string payload, uint32_t version) {
  ep::UDPDatagram d;
  d.Version = version;
  d.Addr = std::move(key);
  d.Payload = secsh::Bytes::From(payload);
  auto b = secsh::Marshal(d);
  if (!b) co_return b.error();
  co_return co_await Write(std::string(b->View()));
}

awaitable<Datagram> DataConn::ReadDatagram(Millis timeout) {
  Datagram out;
  auto r = co_await Read(timeout);
  // The end of the stream is passed on as ErrEOF in err, unlike in Read, where it has its own
  // flag.
  if (r.eof) {
    out.err = ErrEOF();
    co_return out;
  }
  if (r.err) {
    out.err = r.err;
    co_return out;
  }
  ep::UDPDatagram d;
  if (Error e = secsh::Unmarshal(r.data, d)) {
    out.err = Errorf("bad datagram: %v", e);
    co_return out;
  }
  // key and payload are filled only after this check, so a datagram with another version yields
  // just the error.
  if (d.Version != ep::UDPDatagram::kVersion) {
    out.err = Errorf("datagram with version %d", d.Version);
    co_return out;
  }
  out.key = std::move(d.Addr);
  out.payload = std::string(d.Payload.View());
  co_return out;
}

Error DataConn::WriteBlocking(std::string data) { return Block(Write(std::move(data))); }
Error DataConn::SendEOFBlocking() { return Block(SendEOF()); }
DataRead DataConn::ReadBlocking(Millis timeout) { return Block(Read(timeout)); }
// Joins messages until the stream ends, a read fails, the time runs out or limit is reached. limit
// is tested before each read and does not cut a message: with limit 10 and two messages of 8
// bytes, the result holds 16. Stopping at the limit sets neither eof nor err, and data gathered
// before an error is kept.
DataRead DataConn::ReadAllBlocking(Millis timeout, size_t limit) {
  DataRead all;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (all.data.size() < limit) {
    // The timeout covers the whole call. With 1000 ms given and 300 ms used, the next read gets at
    // most 700 ms.
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis(0)) {
      all.err = Error::New("read timed out");
      break;
    }
    auto r = ReadBlocking(left);
    all.data += r.data;
    if (r.eof || r.err) {
      all.eof = r.eof;
      all.eofMarker = r.eofMarker;
      all.err = r.err;
      break;
    }
  }
  return all;
}
void DataConn::CloseBlocking(int code) { Block(Close(code)); }
Error DataConn::WriteDatagramBlocking(std::string key, std::string payload) {
  return Block(WriteDatagram(std::move(key), std::move(payload)));
}
Datagram DataConn::ReadDatagramBlocking(Millis timeout) { return Block(ReadDatagram(timeout)); }

// ---------------------------------------------------------------- AgentSession

struct AgentSession::State {
  // Guards waiters, received, statuses, closed and closeErr. closing belongs to the strand, and
  // paused is atomic.
  mutable std::mutex mu;
  Waiters waiters;
  // Messages are only appended, so an index stays valid and the current size can serve as a
  // starting point for a later WaitMessage.
  std::vector<Received> received;
  std::vector<ep::StatusMessageRequest_v6> statuses;
  bool closed = false;
  Error closeErr;
  bool closing = false;  // strand only
  // Atomic because PauseReading sets it from its caller's thread while readLoop polls it on the
  // strand.
  std::atomic<bool> paused{false};
};

AgentSession::AgentSession(Init init)
    : server_(std::move(init.server)),
      id_(init.id),
      service_(std::move(init.service)),
      instance_(std::move(init.instance)),
      cookie_(std::move(init.cookie)),
      setCookie_(std::move(init.setCookie)),
      issuedCert_(std::move(init.issuedCert)),
      remoteAddr_(std::move(init.remoteAddr)),
      reg_(std::move(init.reg)),
      trans_(std::move(init.trans)),
      raw_(init.raw),
      st_(std::make_unique<State>()),
      xfer_(std::make_shared<TransferState>()) {}

AgentSession::~AgentSession() = default;

// Turns true when readLoop has finished, not when Close is called.
bool AgentSession::Closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

// Empty until the session has ended; readLoop sets it together with closed.
Error AgentSession::CloseError() const {
  std::lock_guard lk(st_->mu);
  return st_->closeErr;
}

bool AgentSession::WaitClosedBlocking(Millis timeout) {
  return WaitUntilBlocking(
      st_->mu, st_->waiters, [this] { return st_->closed; }, timeout);
}

// Called by readLoop for each control message. The steps that reach the server come before st_->mu
// is taken, so the lock on srv.mu in answerKiosk is not nested inside it. A message that cannot be
// decoded is still added to received, so tests can see it.
void AgentSession::record(uint8_t type, std::string payload) {
  auto srv = server_.lock();
  // dial replies complete the dial that waits for them
  if (srv && type == ep::MSG_DIAL_REPLY) {
    ep::DialReply r;
    // Without a decoded ID there is no telling which dial this belongs to, so the reply is only
    // logged and the dial goes on waiting.
    if (Error e = secsh::Unmarshal(payload, r)) {
      logging::Errorf("server-sim: session %d: undecodable dial reply: %v", id_, e);
    } else if (!ep::VersionAccepted(r)) {
      // The ID is known here, so the dial can fail right away with the version error instead of
      // running into its timeout.
      srv->completeDial(r.ID, type, r.Status, false, Errorf("dial reply with version %d", r.Version));
    } else {
      srv->completeDial(r.ID, type, r.Status, false, Error());
    }
  } else if (srv && type == ep::MSG_CARRIER_DIAL_REPLY) {
    ep::CarrierDialReply r;
    if (Error e = secsh::Unmarshal(payload, r)) {
      logging::Errorf("server-sim: session %d: undecodable carrier dial reply: %v", id_, e);
    } else if (!ep::VersionAccepted(r)) {
      srv->completeDial(r.ID, type, r.Status, r.CarrierFileTransferEnabled,
                        Errorf("carrier dial reply with version %d", r.Version));
    } else {
      // A refusal travels in r.Status with an empty error: the reply itself was valid, and
      // dialImpl treats a status apart from an error.
      srv->completeDial(r.ID, type, r.Status, r.CarrierFileTransferEnabled, Error());
    }
  }
  if (type == ep::MSG_CARRIER_FILE_DOWNLOAD_REQUEST) onAnnouncement(payload);
  if (srv && type == ep::MSG_CARRIER_KIOSK_PASSWORD_REQUEST) answerKiosk(*srv, payload);
  std::lock_guard lk(st_->mu);
  // statuses holds only decoded messages with an accepted version, so its indexes differ from
  // those in received. After a dial reply and then a status message, the status is at index 1 in
  // received but at index 0 in statuses.
  if (type == ep::MSG_STATUS_MESSAGE_REQUEST) {
    ep::StatusMessageRequest_v6 s;
    if (Error e = secsh::Unmarshal(payload, s)) {
      logging::Errorf("server-sim: session %d: undecodable status message: %v", id_, e);
    } else if (!ep::VersionAccepted(s)) {
      logging::Errorf("server-sim: session %d: status message with version %d", id_, s.Version);
    } else {
      st_->statuses.push_back(std::move(s));
    }
  }
  // The payload is moved only now because the decoders above still read it. Both lists are
  // complete before the waiters wake.
  st_->received.push_back(Received{type, std::move(payload), std::chrono::system_clock::now()});
  st_->waiters.NotifyAll();
}

void AgentSession::answerKiosk(ServerImpl& srv, const std::string& payload) {
  ep::CarrierKioskPasswordRequest q;
  if (Error e = secsh::Unmarshal(payload, q)) {
    logging::Errorf("server-sim: session %d: undecodable kiosk password request: %v", id_, e);
    return;
  }
  KioskPolicy p;
  {
    std::lock_guard lk(srv.mu);
    // The question is recorded even when the policy is to give no answer. The policy is copied
    // under the same lock, so a later change does not affect this reply.
    srv.kioskQuestions.push_back(q.SessionID);
    p = srv.kiosk;
  }
  if (p.mode == KioskPolicy::Mode::NoAnswer) return;
  // The answer is sent from its own coroutine, so a delay does not hold up the read loop; self
  // keeps the session alive until then.
  auto self = shared_from_this();
  asio::co_spawn(
      platform::IoExecutor(),
      [self, p, session = q.SessionID]() -> awaitable<void> {
        if (p.delay.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, p.delay);
          co_await t.async_wait(use_nothrow);
        }
        ep::CarrierKioskPasswordResponse r;
        r.SessionID = session;
        r.Password = p.password;
        (void)co_await self->Send(ep::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, r);
        // Sends a second response for the same session with a different password: "abc" is
        // followed by "abc-again". It is sent whatever became of the first.
        if (p.mode == KioskPolicy::Mode::Double) {
          r.Password = p.password + "-again";
          (void)co_await self->Send(ep::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, r);
        }
      },
      orv::detached);
}

// Runs on the transport's strand until a read fails. It then fails the dials still waiting for a
// reply, marks the session closed with the same error, and closes the transport.
awaitable<void> AgentSession::readLoop() {
  auto self = shared_from_this();
  Error end;
  for (;;) {
    auto m = co_await trans_->ReadControlMessage();
    if (m.err) {
      end = m.err;
      break;
    }
    logging::Debugf("server-sim: session %d (%s): received %s", id_, service_, ep::MessageName(m.type));
    record(m.type, std::move(m.payload));
    // The pause is checked after a message is recorded, so a read already in progress when
    // PauseReading is called still delivers its message. closing ends the pause, otherwise a
    // paused session could not finish after Close.
    while (st_->paused.load() && !st_->closing) {
      asio::steady_timer t(trans_->GetStrand(), std::chrono::milliseconds(10));
      co_await t.async_wait(use_nothrow);
    }
  }
  logging::Debugf("server-sim: session %d (%s) ended: %v", id_, service_, end);
  if (auto srv = server_.lock()) {
    std::lock_guard lk(srv->mu);
    for (auto& [id, pd] : srv->pending) {
      // Only entries without a reply or an error are failed. A dial that already has its reply can
      // still succeed, because its data connection is separate from this one.
      if (pd->sessionID == id_ && !pd->replied && !pd->err) {
        pd->err = Errorf("the control session ended: %v", end);
        pd->waiters.NotifyAll();
      }
    }
    srv->waiters.NotifyAll();
  }
  {
    // closed and closeErr change under one lock, so whoever sees the session closed also gets the
    // reason.
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->closeErr = end;
    st_->waiters.NotifyAll();
  }
  // we are on the transport's strand
  co_await CloseWebSocket(trans_, static_cast<netx::WsStream*>(raw_), &st_->closing, 0);
}

// Shared by Dial and CarrierDial. The outcome is one of three: conn alone on success, status when
// the other side refused, or err. The timeout starts after the request is written and covers the
// reply and the data connection together.
awaitable<DialResult> AgentSession::dialImpl(uint8_t type, std::string payload, std::string id, Millis timeout) {
  auto self = shared_from_this();
  DialResult out;
  auto srv = server_.lock();
  if (!srv) {
    out.err = Error::New("the server has stopped");
    co_return out;
  }
  auto pd = std::make_shared<PendingDial>();
  pd->id = id;
  pd->sessionID = id_;
  pd->service = service_;
  {
    std::lock_guard lk(srv->mu);
    if (srv->stopped) {
      out.err = Error::New("the server has stopped");
      co_return out;
    }
    if (srv->pending.count(id)) {
      out.err = Errorf("a dial for %s is already waiting", id);
      co_return out;
    }
    // Registered before the request is sent; otherwise a fast reply or data connection would find
    // no entry to complete.
    srv->pending[id] = pd;
  }
  // Erases the entry only if it is still this one, since the id could have been released and taken
  // by another dial in the meantime.
  auto forget = [&] {
    std::lock_guard lk(srv->mu);
    auto it = srv->pending.find(id);
    if (it != srv->pending.end() && it->second == pd) srv->pending.erase(it);
  };
  // Once readLoop has finished it no longer fails new entries, so without this check a dial on an
  // ended session could wait for the full timeout.
  if (Closed()) {
    forget();
    out.err = Errorf("the control session has ended: %v", CloseError());
    co_return out;
  }
  if (Error e = co_await trans_->WriteControlMessage(type, payload)) {
    forget();
    out.err = Errorf("send %s: %v", ep::MessageName(type), e);
    co_return out;
  }
  // A reply with a status ends the wait at once. A reply with an empty status is only half the
  // result and needs the data connection too; the two may come in either order.
  const bool done = co_await WaitUntil(
      srv->mu, pd->waiters, [pd] { return pd->err || (pd->replied && (!pd->status.empty() || pd->conn)); }, timeout);
  forget();
  {
    // Read under the lock after the entry is gone, so a connection that arrived between the
    // timeout and forget() is picked up here and closed below instead of being lost.
    std::lock_guard lk(srv->mu);
    out.status = pd->status;
    out.replyType = pd->replyType;
    out.carrierFileTransferEnabled = pd->fileTransfer;
    out.conn = pd->conn;
    out.err = pd->err;
    if (!done && !out.err) {
      // The text shows which half was missing: the data connection if a reply came, otherwise the
      // reply itself.
      out.err = pd->replied ? Errorf("no data connection for %s within %v", id, timeout)
                            : Errorf("no dial reply for %s within %v", id, timeout);
    }
  }
  // A connection that comes with an error or a refusal is closed here, so callers receive conn
  // only on success. The lock is already released, as it must not be held across co_await.
  if (out.conn && (out.err || !out.status.empty())) {
    co_await out.conn->Close(0);
    out.conn.reset();
  }
  co_return out;
}

// Waits for a data connection without sending any dial request. It uses the same pending table as
// dialImpl, so an id can be awaited by only one of them at a time.
awaitable<DialResult> AgentSession::AcceptDataConnection(std::string id, Millis timeout) {
  auto self = shared_from_this();
  DialResult out;
  auto srv = server_.lock();
  if (!srv) {
    out.err = Error::New("the server has stopped");
    co_return out;
  }
  auto pd = std::make_shared<PendingDial>();
  pd->id = id;
  pd->sessionID = id_;
  pd->service = service_;
  {
    std::lock_guard lk(srv->mu);
    if (srv->stopped || srv->pending.count(id)) {
      out.err = Errorf("cannot wait for a data connection %s", id);
      co_return out;
    }
    srv->pending[id] = pd;
  }
  // Only a connection or an error ends this wait; a dial reply alone does not.
  const bool done = co_await WaitUntil(
      srv->mu, pd->waiters, [pd] { return pd->err || pd->conn; }, timeout);
  std::lock_guard lk(srv->mu);
  auto it = srv->pending.find(id);
  if (it != srv->pending.end() && it->second == pd) srv->pending.erase(it);
  out.status = pd->status;
  out.replyType = pd->replyType;
  out.conn = pd->conn;
  out.err = pd->err;
  if (!done && !out.err) out.err = Errorf("no data connection for %s within %v", id, timeout);
  co_return out;
}

DialResult AgentSession::AcceptDataConnectionBlocking(std::string id, Millis timeout) {
  return Block(AcceptDataConnection(std::move(id), timeout));
}

awaitable<DialResult> AgentSession::Dial(std::string id, std::string network, std::string address, Millis timeout) {
  if (id.empty()) {
    // If the server is gone the id stays empty, and dialImpl then reports that the server has
    // stopped.
    if (auto srv = server_.lock()) id = srv->newDialID();
  }
  ep::DialRequest r;
  r.ID = id;
  r.Network = std::move(network);
  r.Address = std::move(address);
  auto b = secsh::Marshal(r);
  if (!b) co_return DialResult{.err = b.error()};
  co_return co_await dialImpl(ep::MSG_DIAL, std::string(b->View()), id, timeout);
}

awaitable<DialResult> AgentSession::CarrierDial(ep::CarrierDialRequest req, Millis timeout) {
  if (req.ID.empty()) {
    if (auto srv = server_.lock()) req.ID = srv->newDialID();
  }
  auto b = secsh::Marshal(req);
  if (!b) co_return DialResult{.err = b.error()};
  co_return co_await dialImpl(ep::MSG_CARRIER_DIAL, std::string(b->View()), req.ID, timeout);
}

// Type and payload go out unchecked, which allows malformed or unexpected messages. PushUpgrade
// uses it for its foreign message.
awaitable<Error> AgentSession::SendRaw(uint8_t type, std::string payload) {
  auto t = trans_;
  co_return co_await t->WriteControlMessage(type, payload);
}

awaitable<void> AgentSession::Close(int code) {
  auto self = shared_from_this();
  co_await CloseWebSocket(trans_, static_cast<netx::WsStream*>(raw_), &st_->closing, code);
}

void AgentSession::PauseReading(bool on) {
  st_->paused.store(on);
  // Resuming only clears the flag; the receive buffer set below keeps its small size.
  if (!on) return;
  // The socket may be used only on the strand, so the option is posted there. A minimal receive
  // buffer (the system may round 1 up) makes the peer's sends back up sooner while nothing is
  // read.
  asio::post(trans_->GetStrand(), [self = shared_from_this()] {
    boost::system::error_code ec;
    auto& sock = boost::beast::get_lowest_layer(*static_cast<netx::WsStream*>(self->raw_));
    sock.set_option(asio::socket_base::receive_buffer_size(1), ec);
  });
}

std::vector<Received> AgentSession::Messages() const {
  std::lock_guard lk(st_->mu);
  return st_->received;
}

// Finds the first message at or after index from, including ones recorded before the call; type
// 0xff matches every type. The result is empty after a timeout or when the session ends without a
// match.
awaitable<std::optional<Received>> AgentSession::WaitMessage(uint8_t type, Millis timeout, size_t from) {
  auto self = shared_from_this();
  std::optional<Received> found;
  auto pred = [self, type, from, &found] {
    const auto& r = self->st_->received;
    for (size_t i = from; i < r.size(); ++i) {
      if (type == 0xff || r[i].type == type) {
        found = r[i];
        return true;
      }
    }
    // Tested after the search, so a message that arrived just before the session ended is still
    // returned.
    return self->st_->closed;
  };
  co_await WaitUntil(st_->mu, st_->waiters, pred, timeout);
  co_return found;
}

std::optional<Received> AgentSession::WaitMessageBlocking(uint8_t type, Millis timeout, size_t from) {
  return Block(WaitMessage(type, timeout, from));
}

std::vector<ep::StatusMessageRequest_v6> AgentSession::StatusMessages() const {
  std::lock_guard lk(st_->mu);
  return st_->statuses;
}

// Like WaitMessage, but from counts status messages, not all messages, and an empty pred accepts
// any status. pred is evaluated within the wait on st_->mu, so it must not call methods such as
// StatusMessages that lock it again.
awaitable<std::optional<ep::StatusMessageRequest_v6>> AgentSession::WaitStatus(StatusPredicate pred, Millis timeout,
                                                                               size_t from) {
  auto self = shared_from_this();
  std::optional<ep::StatusMessageRequest_v6> found;
  auto check = [self, &pred, from, &found] {
    const auto& s = self->st_->statuses;
    for (size_t i = from; i < s.size(); ++i) {
      if (!pred || pred(s[i])) {
        found = s[i];
        return true;
      }
    }
    return self->st_->closed;
  };
  co_await WaitUntil(st_->mu, st_->waiters, check, timeout);
  co_return found;
}

std::optional<ep::StatusMessageRequest_v6> AgentSession::WaitStatusBlocking(StatusPredicate pred, Millis timeout,
                                                                            size_t from) {
  return Block(WaitStatus(std::move(pred), timeout, from));
}

// Offers a file, waits for the answer and sends the parts, with options that break single steps on
// purpose. A refusal is not an error: answered is true, response holds the message and partsSent
// stays 0.
awaitable<UpgradeResult> AgentSession::PushUpgrade(UpgradeOptions o) {
  auto self = shared_from_this();
  UpgradeResult out;
  size_t from;
  {
    std::lock_guard lk(st_->mu);
    // Noted before the offer is sent, so an answer left from an earlier push is not taken for this
    // one and a quick answer is not missed.
    from = st_->received.size();
  }
  ep::UpgradeUploadRequest req;
  req.Filename = o.filename;
  // May differ from the real length. The same value goes into the offer and into each part, so the
  // two agree even when it is wrong.
  const int64_t announcedSize = o.announcedSize ? *o.announcedSize : static_cast<int64_t>(o.data.size());
  req.Filesize = announcedSize;
  req.Arch = o.arch;
  req.ComponentVersion = o.componentVersion;
  req.Hash = o.hash ? *o.hash : SHA256Hex(o.data);
  // Overrides a hash given in the options. The result is a well-formed hash, but of different
  // data.
  if (o.corruptHash) req.Hash = SHA256Hex(o.data + "corrupt");
  req.UploadID = o.uploadID;
  if (Error e = co_await Send(ep::MSG_UPGRADE_UPLOAD_REQUEST, req)) {
    out.err = Errorf("send upgrade offer: %v", e);
    co_return out;
  }
  auto resp = co_await WaitMessage(ep::MSG_UPGRADE_UPLOAD_RESPONSE, o.responseTimeout, from);
  if (!resp) {
    out.err = Errorf("no upgrade upload response within %v", o.responseTimeout);
    co_return out;
  }
  if (Error e = secsh::Unmarshal(resp->payload, out.response)) {
    out.err = Errorf("bad upgrade upload response: %v", e);
    co_return out;
  }
  out.answered = true;
  if (!out.response.ErrorMsg.empty()) co_return out;

  const size_t partSize = std::max<size_t>(1, o.partSize);
  // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3 parts. Empty data still gives one
  // part, so that a last message is sent. The minimum part size of 1 avoids a division by zero.
  const uint32_t total = static_cast<uint32_t>(std::max<size_t>(1, (o.data.size() + partSize - 1) / partSize));
  for (uint32_t i = 1; i <= total; ++i) {
    // The foreign message takes the place of part i and ends the push. Parts count from 1, so 0
    // matches none.
    if (o.foreignMessageBeforePart == static_cast<int>(i)) {
      if (Error e = co_await SendRaw(o.foreignType, o.foreignPayload)) out.err = e;
      co_return out;
    }
    if (i == total && o.pauseBeforeLast > Millis(0)) {
      asio::steady_timer t(co_await asio::this_coro::executor, o.pauseBeforeLast);
      co_await t.async_wait(use_nothrow);
    }
    ep::UpgradeFileUpload p;
    p.Version = o.partVersion;
    p.PartNumber = i;
    // announcedParts changes only this field; the loop and LastMessage follow the real total.
    p.TotalParts = o.announcedParts ? *o.announcedParts : total;
    p.LastMessage = i == total;
    p.Filesize = announcedSize;
    if (o.errorMsgInPart == static_cast<int>(i)) p.ErrorMsg = o.errorMsg;
    p.UploadID = o.wrongUploadIDInPart == static_cast<int>(i) ? o.uploadID + "-other" : o.uploadID;
    p.Filename = o.filename;
    // In the example above, part 3 starts at 8 and substr shortens it to the remaining 2 bytes.
    // With empty data the single part carries none.
    const size_t off = (i - 1) * partSize;
    if (off < o.data.size()) p.Data = secsh::Bytes::From(std::string_view(o.data).substr(off, partSize));
    if (Error e = co_await Send(ep::MSG_UPGRADE_FILE_UPLOAD, p)) {
      out.err = Errorf("send upgrade part %d: %v", i, e);
      co_return out;
    }
    ++out.partsSent;
    // The part with the wrong upload id or the error text is sent and counted, but nothing follows
    // it.
    if (o.wrongUploadIDInPart == static_cast<int>(i) || o.errorMsgInPart == static_cast<int>(i)) break;
  }
  co_return out;
}

DialResult AgentSession::DialBlocking(std::string id, std::string network, std::string address, Millis timeout) {
  return Block(Dial(std::move(id), std::move(network), std::move(address), timeout));
}
DialResult AgentSession::CarrierDialBlocking(ep::CarrierDialRequest req, Millis timeout) {
  return Block(CarrierDial(std::move(req), timeout));
}
Error AgentSession::SendRawBlocking(uint8_t type, std::string payload) {
  return Block(SendRaw(type, std::move(payload)));
}
void AgentSession::CloseBlocking(int code) { Block(Close(code)); }
UpgradeResult AgentSession::PushUpgradeBlocking(UpgradeOptions o) { return Block(PushUpgrade(std::move(o))); }

}  // namespace orv::serversim
