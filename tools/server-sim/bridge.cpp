// TCP bridges: a local listener whose every client is relayed through a new
// dial on an agent session, the way the central server uses the agent.
//
// Each client has a strand of its own for its socket; the data connection's
// operations run on the transport's strand. Half-closes are mapped both ways:
// the client's end of input becomes the "EOF" marker, the agent's marker a
// write shutdown towards the client. Any error closes both sides.
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "netx/dial.hpp"
#include "server-sim/internal.hpp"

namespace orv::serversim {
using namespace asio::experimental::awaitable_operators;

namespace {

struct Pipe : std::enable_shared_from_this<Pipe> {
  Strand strand;
  tcp::socket sock;
  std::shared_ptr<DataConn> conn;
  bool aborted = false;  // strand only

  Pipe(Strand s, tcp::socket so) : strand(std::move(s)), sock(std::move(so)) {}

  // On the strand: closes the client socket and the data connection.
  void abort() {
    if (aborted) return;
    aborted = true;
    boost::system::error_code ec;
    sock.close(ec);
    if (conn)
      asio::co_spawn(
          strand, [c = conn] { return c->Close(0); }, orv::detached);
  }

  awaitable<void> up() {
    auto self = shared_from_this();
    auto trans = conn->Transport();
    // Each read becomes one data message of at most 65536 bytes, so 100000 bytes from the client
    // take at least two.
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), use_nothrow);
      // End of input finishes this direction alone; down() keeps delivering what the agent still
      // sends.
      if (ec == asio::error::eof) {
        if (Error e = co_await trans->CloseWrite()) abort();
        co_return;
      }
      if (ec) {
        abort();
        co_return;
      }
      if (Error e = co_await trans->WriteDataMessage(std::string_view(buf.data(), n))) {
        abort();
        co_return;
      }
    }
  }

  awaitable<void> down() {
    auto self = shared_from_this();
    auto trans = conn->Transport();
    for (;;) {
      auto m = co_await trans->ReadDataMessage();
      if (m.err.Is(ErrEOF())) {
        boost::system::error_code ec;
        sock.shutdown(asio::socket_base::shutdown_send, ec);
        if (ec) abort();
        co_return;
      }
      if (m.err) {
        abort();
        co_return;
      }
      // The whole message is written before the next one is read, so a slow client holds back
      // reading from the agent.
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(m.data), use_nothrow);
      if (ec) {
        abort();
        co_return;
      }
    }
  }
};

}  // namespace

struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  std::function<std::shared_ptr<AgentSession>()> pick;
  std::string address;
  Strand strand;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  mutable std::mutex mu;
  int accepted = 0, failed = 0;
  std::string lastStatus;
  bool closed = false;
  std::vector<std::weak_ptr<Pipe>> pipes;

  explicit Impl(Strand s) : strand(s), acceptor(s) {}

  awaitable<void> serve(std::shared_ptr<Pipe> p) {
    auto self = shared_from_this();
    // Picked anew for each client, so after a reconnect a service bridge can use the new session
    // without being restarted.
    auto session = pick();
    DialResult r;
    if (!session) {
      r.err = Error::New("no live agent session");
    } else {
      r = co_await session->Dial("", "tcp", address, Millis(15000));
    }
    if (!r.ok()) {
      {
        std::lock_guard lk(mu);
        // A missing session counts as a failed dial too: three clients, one of them without a
        // session, give accepted 3 and failed 1 if the other dials succeed.
        ++failed;
        lastStatus = r.err ? r.err.Text() : r.status;
      }
      logging::Infof("server-sim: bridge to %s: dial failed: %s", address, r.err ? r.err.Text() : r.status);
      p->abort();
      co_return;
    }
    {
      std::lock_guard lk(mu);
      // Success clears the text, so LastDialStatus() describes the dial that finished last, not
      // the last failure.
      lastStatus.clear();
    }
    p->conn = r.conn;
    // close() may have aborted the pipe while the dial was suspended. conn was still null then,
    // and a second abort() would return early, so the new connection has to be closed here.
    if (p->aborted) {
      co_await r.conn->Close(0);
      co_return;
    }
    // && waits for both loops. Neither cancels the other by returning normally, which is what lets
    // half-closed connections go on.
    co_await (p->up() && p->down());
    // Also needed after a clean end in both directions, to release the socket and the data
    // connection; it does nothing if a loop has already aborted.
    p->abort();
  }

  awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    co_await AcceptLoop(
        acceptor, "server-sim: bridge accept",
        [self] {
          std::lock_guard lk(self->mu);
          return self->closed;
        },
        [self](tcp::socket sock, Strand s) {
          auto p = std::make_shared<Pipe>(s, std::move(sock));
          {
            std::lock_guard lk(self->mu);
            ++self->accepted;
            std::erase_if(self->pipes, [](const std::weak_ptr<Pipe>& w) { return w.expired(); });
            self->pipes.push_back(p);
          }
          asio::co_spawn(
              s, [self, p] { return self->serve(p); }, orv::detached);
        });
  }

  // Callable from any thread and more than once. The work is posted to the strands that own the
  // acceptor and the sockets, so they may still be open when this returns.
  void close() {
    std::vector<std::shared_ptr<Pipe>> ps;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      for (auto& w : pipes) {
        if (auto p = w.lock()) ps.push_back(p);
      }
    }
    auto self = shared_from_this();
    asio::post(strand, [self] {
      boost::system::error_code ec;
      self->acceptor.close(ec);
    });
    for (auto& p : ps) asio::post(p->strand, [p] { p->abort(); });
  }
};

Bridge::Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The accept loop holds a reference to Impl, so releasing impl_ alone would leave the listener
// running.
Bridge::~Bridge() { Close(); }
uint16_t Bridge::Port() const { return impl_->port; }
void Bridge::Close() { impl_->close(); }
int Bridge::Accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}
int Bridge::FailedDials() const {
  std::lock_guard lk(impl_->mu);
  return impl_->failed;
}
std::string Bridge::LastDialStatus() const {
  std::lock_guard lk(impl_->mu);
  return impl_->lastStatus;
}

namespace {

Result<std::unique_ptr<Bridge>> startBridge(const std::shared_ptr<ServerImpl>& srv,
                                            std::function<std::shared_ptr<AgentSession>()> pick, std::string address) {
  auto b = std::make_shared<Bridge::Impl>(platform::NextExecutor());
  b->pick = std::move(pick);
  b->address = std::move(address);
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  b->acceptor.open(ep.protocol(), ec);
  if (!ec) b->acceptor.bind(ep, ec);
  if (!ec) b->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("bridge listen: %s", netx::ErrorText(ec));
  b->port = b->acceptor.local_endpoint(ec).port();
  {
    std::lock_guard lk(srv->mu);
    if (srv->stopped) return Error::New("the server has stopped");
    srv->onStop.push_back([w = std::weak_ptr<Bridge::Impl>(b)] {
      if (auto p = w.lock()) p->close();
    });
  }
  asio::co_spawn(
      b->strand, [b] { return b->acceptLoop(); }, orv::detached);
  logging::Infof("server-sim: bridge 127.0.0.1:%d -> %s", b->port, b->address);
  return std::make_unique<Bridge>(b);
}

}  // namespace

Result<std::unique_ptr<Bridge>> Server::BridgeTCP(std::shared_ptr<AgentSession> session, std::string address) {
  if (!session) return Error::New("no session");
  return startBridge(
      impl_, [session] { return session->Closed() ? nullptr : session; }, std::move(address));
}

Result<std::unique_ptr<Bridge>> Server::BridgeTCPService(std::string service, std::string address) {
  std::weak_ptr<ServerImpl> w = impl_;
  return startBridge(
      impl_,
      [w, service]() -> std::shared_ptr<AgentSession> {
        auto srv = w.lock();
        if (!srv) return nullptr;
        std::lock_guard lk(srv->mu);
        // Searches from the back: with sessions A1, A2 of one service and A2 closed, A1 is used.
        for (auto it = srv->sessions.rbegin(); it != srv->sessions.rend(); ++it) {
          if ((*it)->Service() == service && !(*it)->Closed()) return *it;
        }
        return nullptr;
      },
      std::move(address));
}

}  // namespace orv::serversim
