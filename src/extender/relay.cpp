// A relayed connection: its target registration, its close, and the TCP
// relay. (The dial that makes one is in dial.cpp.)
#include "extender/relay.hpp"
#include "extender/registration.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <span>
#include <tuple>

#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/format.hpp"
#include "misc/ip.hpp"
#include "netx/dial.hpp"
#include "netx/url.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"

namespace orv::extender {

namespace proto = extender_protocol;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

clientTargetConnection::clientTargetConnection(std::shared_ptr<Client> c, std::string i, std::string n, std::string a,
                                               wstransport::Strand s, std::shared_ptr<void> place)
    : client(std::move(c)),
      id(std::move(i)),
      network(std::move(n)),
      address(std::move(a)),
      strand(std::move(s)),
      place_(std::move(place)) {}

tcp::socket& clientTargetConnection::attachTarget(tcp::socket s) { return tcpConn_.emplace(std::move(s)); }

void clientTargetConnection::attachServer(std::unique_ptr<extenderutil::ExtenderTransport> t) {
  serverTrans_ = std::move(t);
}

void clientTargetConnection::markRelaying(const char* kind) {
  relayStart_ = std::chrono::steady_clock::now();
  relayKind_ = kind;
}

awaitable<Error> clientTargetConnection::sendRegistration() {
  proto::TargetRegistrationRequest req;
  req.ClientID = client->Params().ClientID;
  req.ClientSecret = client->Params().ClientSecret;
  auto enc = secsh::Marshal(req);
  if (!enc) co_return Errorf("Failed to encode target registration request: %v", enc.error());
  if (Error e = co_await serverTrans_->WriteControlMessage(proto::MSG_TARGET_REGISTER, enc->View())) {
    co_return Errorf("Failed to send target registration request: %v", e);
  }
  co_return Error();
}

awaitable<Error> clientTargetConnection::receiveRegistrationReply() {
  auto reply = co_await ReceiveRegistrationReply<proto::TargetRegistrationReply>(
      *serverTrans_, proto::MSG_TARGET_REGISTER_REPLY, kRegistrationReplyWait, kTargetReply);
  co_return reply ? Error() : reply.error();
}

awaitable<void> clientTargetConnection::Close() {
  auto self = shared_from_this();
  if (strand.running_in_this_thread()) {
    co_await closeImpl(0);
  } else {
    co_await asio::co_spawn(strand, closeImpl(0), asio::use_awaitable);
  }
}

awaitable<void> clientTargetConnection::Abort() {
  auto self = shared_from_this();
  if (strand.running_in_this_thread()) {
    co_await closeImpl(1001);
  } else {
    co_await asio::co_spawn(strand, closeImpl(1001), asio::use_awaitable);
  }
}

awaitable<void> clientTargetConnection::closeImpl(int code) {
  auto self = shared_from_this();
  (void)client->removeTargetConnection(*this);
  if (!closed_.exchange(true) && relayKind_ != nullptr) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          relayStart_);
    logging::Infof("Connection[%s]: relay of %s/%s ended: %d bytes to the target, %d bytes from the target, %d.%03d s",
                   id, network, address, bytesToTarget_, bytesToServer_, ms.count() / 1000, ms.count() % 1000);
    metrics::RelayEnded(relayKind_, code != 0 ? "stopped" : endReason_ ? endReason_ : "done");
  }
  boost::system::error_code ec;
  if (tcpConn_ && code != 0 && tcpConn_->is_open()) netx::ResetOnClose(*tcpConn_);
  if (tcpConn_) tcpConn_->close(ec);
  for (auto& [key, flow] : udpFlows_) {
    // leaving the table closes the socket
    if (!flow->localAddr.empty()) client->udpConnCache().Remove(flow->localAddr);
    flow->closed = true;
    flow->sock.close(ec);
  }
  udpFlows_.clear();
  if (serverTrans_) (void)co_await serverTrans_->Close(code);  // ending: a failed close changes nothing
}

// ---------------------------------------------------------------- TCP relay

namespace {

// The target socket is put in non-blocking mode for the relay: what it has
// ready (bytes to read, room to write) is taken directly, and only a read or
// write that would block goes through the scheduler. Every asynchronous
// completion is a hand-over between I/O threads, which at full speed costs
// more than the copying itself. A socket that could not be switched is only
// used asynchronously (a direct call on it could block the thread).

bool wouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Writes all of `bufs` to the target: at once as far as the socket takes
// them (one system call for all), the rest as room comes.
awaitable<boost::system::error_code> writeTarget(tcp::socket& s, std::span<asio::const_buffer> bufs) {
  if (s.non_blocking()) {
    boost::system::error_code ec;
    size_t done = s.write_some(bufs, ec);
    if (wouldBlock(ec)) {
      done = 0;
    } else if (ec) {
      co_return ec;
    }
    while (!bufs.empty() && done >= bufs.front().size()) {
      done -= bufs.front().size();
      bufs = bufs.subspan(1);
    }
    if (bufs.empty()) co_return ec;
    bufs.front() += done;
  }
  auto [ec, n] = co_await asio::async_write(s, bufs, use_nothrow);
  co_return ec;
}

}  // namespace

awaitable<void> clientTargetConnection::forwardTCP() {
  auto self = shared_from_this();
  boost::system::error_code ec;
  tcpConn_->non_blocking(true, ec);
  co_await (targetReceiverTCP() && serverReceiverTCP());
  co_await Close();
}

awaitable<void> clientTargetConnection::targetReceiverTCP() {
  auto self = shared_from_this();
  // One buffer serves the reads while the target is sending; an idle relay
  // waits for the target without holding it, so that thousands of quiet
  // connections do not each keep a buffer. A read takes what the target has
  // sent, up to four messages' worth; the messages go out together (one
  // system call). A message of at most this much makes an encrypted frame
  // (the frame header, and the records' headers and tags) that still fits
  // one loopback TCP segment of 65,483 bytes.
  constexpr size_t kMessage = 65280;
  constexpr size_t kBatch = 4;
  constexpr size_t kRead = kMessage * kBatch;
  std::unique_ptr<char[]> buf;
  std::array<std::string_view, kBatch> parts;
  for (;;) {
    if (!buf) buf.reset(new char[kRead]);
    boost::system::error_code ec;
    size_t n = 0;
    if (tcpConn_->non_blocking()) {
      n = tcpConn_->read_some(asio::buffer(buf.get(), kRead), ec);
      if (wouldBlock(ec)) {
        buf.reset();
        auto [wec] = co_await tcpConn_->async_wait(tcp::socket::wait_read, use_nothrow);
        if (!wec) continue;
        ec = wec;
        n = 0;
      }
    } else {
      std::tie(ec, n) = co_await tcpConn_->async_read_some(asio::buffer(buf.get(), kRead), use_nothrow);
    }
    if (n > 0) {
      bytesToServer_ += n;
      metrics::BytesToServer().Inc(n);
      size_t k = 0;
      for (size_t off = 0; off < n; off += kMessage)
        parts[k++] = std::string_view(buf.get() + off, std::min(kMessage, n - off));
      if (Error e = co_await serverTrans_->WriteDataMessages(std::span<const std::string_view>(parts.data(), k))) {
        logging::Errorf("Connection[%s]: Server write error: %v", id, e);
        if (!endReason_) endReason_ = "server_error";
        break;
      }
    }
    if (!ec) continue;
    if (ec == asio::error::eof) {
      Error e = co_await serverTrans_->CloseWrite();
      if (!e) {
        logging::Debugf("Connection[%s]: Target connection EOF, shutdown server connection", id);
        co_return;
      }
      logging::Errorf("Connection[%s]: Server close write failed: %v", id, e);
      // (a failed connection has been noted by the side that saw it)
      if (!endReason_) endReason_ = "server_closed";
      if (!isClosed()) logging::Errorf("Connection[%s]: Target read error: %v", id, Error::New("EOF"));
      break;
    }
    if (!isClosed()) logging::Errorf("Connection[%s]: Target read error: %v", id, Error::New(netx::ErrorText(ec)));
    if (!endReason_) endReason_ = "target_error";
    break;
  }
  co_await Close();
  logging::Debugf("Connection[%s]: closed target connection", id);
}

awaitable<void> clientTargetConnection::serverReceiverTCP() {
  auto self = shared_from_this();
  // While a bulk transfer runs and more of it is already buffered, up to four
  // messages go to the target with one write: one system call and one
  // wake-up of the target's reader instead of four. A small message (an
  // interactive session) is written at once. The buffers are reused from one
  // message to the next while they come back to back.
  constexpr size_t kBatch = 4;
  constexpr size_t kBulk = 16 * 1024;
  std::array<boost::beast::flat_buffer, kBatch> bufs;
  std::array<asio::const_buffer, kBatch> out;
  for (;;) {
    Error err;
    size_t k = 0;
    for (;;) {
      err = co_await serverTrans_->ReadDataMessageInto(bufs[k]);
      if (err) break;
      out[k] = bufs[k].cdata();
      ++k;
      if (k == kBatch || out[k - 1].size() < kBulk || !serverTrans_->InputReadyNow()) break;
    }
    if (k > 0) {
      // what came before an error or the end still reaches the target
      const size_t n = asio::buffer_size(std::span(out.data(), k));
      bytesToTarget_ += n;
      metrics::BytesToTarget().Inc(n);
      boost::system::error_code ec = co_await writeTarget(*tcpConn_, std::span(out.data(), k));
      if (ec) {
        logging::Errorf("Connection[%s]: Target write error: %v", id, Error::New(netx::ErrorText(ec)));
        if (!endReason_) endReason_ = "target_error";
        break;
      }
    }
    if (!err) {
      // nothing more on its way: an idle relay keeps no message buffers
      if (!serverTrans_->InputBuffered()) {
        for (auto& b : bufs) b = boost::beast::flat_buffer();
      }
      continue;
    }
    if (err.Is(ErrEOF())) {
      boost::system::error_code ec;
      tcpConn_->shutdown(tcp::socket::shutdown_send, ec);
      if (!ec) {
        logging::Debugf("Connection[%s]: Server connection EOF, shutdown target connection", id);
        co_return;
      }
      logging::Errorf("Connection[%s]: Target close write failed: %v", id, Error::New(netx::ErrorText(ec)));
      if (!endReason_) endReason_ = "target_error";
      break;
    }
    const int code = err.CloseCode();
    if (code != 1001 && code != 1006 && !isClosed()) {
      logging::Errorf("Connection[%s]: Server read error: %v", id, err);
    }
    if (!endReason_) endReason_ = code == 1001 ? "server_closed" : "server_error";
    break;
  }
  co_await Close();
  logging::Debugf("Connection[%s]: closed server connection", id);
}

}  // namespace orv::extender
