#include "netx/tlsstream.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "misc/mutex.hpp"

namespace orv::netx {

namespace {

// One TLS record's plaintext at most: a frame header and the start of its
// payload are gathered into one record.
constexpr size_t kRecord = 16 * 1024;
// The socket is read ahead into a buffer of this size: a large message and
// its records come in with one system call. (OpenSSL's own read-ahead moves
// the rest of its buffer to the front for every record it takes out, which
// costs more than the reading it saves.)
constexpr size_t kReadAhead = 256 * 1024;

// Output staged on this thread during one OpenSSL call: sent at once, so a
// connection keeps no output buffer of its own unless the socket is full.
thread_local std::string tlStage;
// Small pieces of a write gathered into one record.
thread_local char tlCoalesce[kRecord];
// A read-ahead buffer given back by a connection of this thread, for the
// next one that reads: connections that take turns share it.
thread_local std::unique_ptr<char[]> tlSpareInput;

// SSL_get_error reads the thread's error queue, so it must be empty before
// each OpenSSL call; checking is much cheaper than clearing every slot, and
// the queue is almost always empty already.
inline void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// A client frame's masking key, from the strong generator, which is asked
// for 64 keys at a time per thread (one call per frame cost more than the
// masking itself).
bool maskingKey(uint8_t key[4]) {
  thread_local uint8_t pool[256];
  thread_local size_t left = 0;
  if (left < 4) {
    if (RAND_bytes(pool, sizeof pool) != 1) return false;
    left = sizeof pool;
  }
  left -= 4;
  std::memcpy(key, pool + left, 4);
  std::memset(pool + left, 0, 4);  // a key is used once
  return true;
}

}  // namespace

// ---------------------------------------------------------------- BIOs

namespace {

// A source/sink BIO method whose data pointer is the stream.
BIO_METHOD* newStreamBioMethod(const char* name, int (*read)(BIO*, char*, size_t, size_t*),
                               int (*write)(BIO*, const char*, size_t, size_t*), long (*ctrl)(BIO*, int, long, void*)) {
  BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, name);
  if (read) BIO_meth_set_read_ex(bm, read);
  if (write) BIO_meth_set_write_ex(bm, write);
  BIO_meth_set_ctrl(bm, ctrl);
  BIO_meth_set_create(bm, [](BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  });
  return bm;
}

}  // namespace

// A BIO that appends what OpenSSL writes to the stream's current output
// buffer. It never refuses: the stream decides when bytes reach the socket.
struct TlsOutBio {
  static int write(BIO* b, const char* data, size_t n, size_t* written) {
    auto* s = static_cast<TlsStream*>(BIO_get_data(b));
    s->outTarget()->append(data, n);
    *written = n;
    return 1;
  }
  static long ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH: return 1;
      default: return 0;
    }
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = newStreamBioMethod("orv-tls-out", nullptr, &TlsOutBio::write, &TlsOutBio::ctrl);
    return m;
  }
};

// ---------------------------------------------------------------- input BIO

// A BIO that serves OpenSSL from the stream's read-ahead buffer and refills
// it from the socket with one large read. It behaves like a socket BIO
// towards OpenSSL: -1 with "retry" when the socket has nothing, 0 and "end
// of file" when the peer closed, -1 with errno on an error.
struct TlsInBio {
  static int read(BIO* b, char* out, size_t len, size_t* got) {
    auto* s = static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    const int r = s->bioRead(out, len, got);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
    return r > 0 ? 1 : 0;
  }
  static long ctrl(BIO* b, int cmd, long, void*) {
    auto* s = static_cast<TlsStream*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_EOF: return s->inEof_ ? 1 : 0;
      case BIO_CTRL_PENDING: return static_cast<long>(s->inLen_ - s->inOff_);
      case BIO_CTRL_FLUSH: return 1;
      default: return 0;
    }
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = newStreamBioMethod("orv-tls-in", &TlsInBio::read, nullptr, &TlsInBio::ctrl);
    return m;
  }
};

int TlsStream::bioRead(char* out, size_t len, size_t* got) {
  *got = 0;
  if (inOff_ == inLen_) {
    if (inEof_) return 0;
    if (drained_) {
      drained_ = false;
      errno = EAGAIN;
      return -1;
    }
    const ssize_t n = readAhead();
    if (n == 0) return 0;
    if (n < 0) return -1;  // errno tells: would block, or the error
  }
  const size_t k = std::min(len, inLen_ - inOff_);
  std::memcpy(out, inBuf_.get() + inOff_, k);
  inOff_ += k;
  *got = k;
  return 1;
}

ssize_t TlsStream::readAhead() {
  if (!inBuf_) inBuf_ = tlSpareInput ? std::move(tlSpareInput) : std::unique_ptr<char[]>(new char[kReadAhead]);
  ssize_t n;
  do {
    n = ::recv(sock_.native_handle(), inBuf_.get(), kReadAhead, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    inOff_ = 0;
    inLen_ = static_cast<size_t>(n);
  } else if (n == 0) {
    inEof_ = true;
  }
  return n;
}

bool TlsStream::InputReadyNow() {
  if (HasBufferedInput()) return true;
  if (inEof_ || !sock_.is_open()) return true;
  const ssize_t n = readAhead();
  if (n > 0) return true;
  const int err = errno;
  releaseInput();
  if (n == 0) return true;                               // the end: the read reports it
  if (err != EAGAIN && err != EWOULDBLOCK) return true;  // an error: the read reports it
  // the next read goes straight to waiting (the wait re-checks the socket)
  drained_ = true;
  return false;
}

void TlsStream::releaseInput() {
  // an idle connection keeps no read-ahead buffer
  if (inOff_ == inLen_ && inBuf_) {
    if (!tlSpareInput) tlSpareInput = std::move(inBuf_);
    inBuf_.reset();
    inOff_ = inLen_ = 0;
  }
}

// ---------------------------------------------------------------- session cache

namespace {

// Client sessions of one SSL_CTX, newest per thread and key ("host:port");
// lives as long as the context. Each I/O thread resumes only sessions of its
// own connections: a session object is then never used by two threads at
// once (OpenSSL updates a resumed session when new tickets arrive).
struct SessionCache {
  misc::Mutex m;
  std::unordered_map<std::string, SSL_SESSION*> byKey GUARDED_BY(m);
  ~SessionCache() {
    for (auto& [k, s] : byKey) SSL_SESSION_free(s);
  }
};

int ctxCacheIndex() {
  static const int idx = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<SessionCache*>(ptr); });
  return idx;
}

int sslKeyIndex() {
  static const int idx = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return idx;
}

int onNewSession(SSL* ssl, SSL_SESSION* sess) {
  auto* key = static_cast<std::string*>(SSL_get_ex_data(ssl, sslKeyIndex()));
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxCacheIndex()));
  if (!key || !cache) return 0;
  misc::MutexLock lk(cache->m);
  SSL_SESSION*& slot = cache->byKey[*key];
  if (slot) SSL_SESSION_free(slot);
  slot = sess;  // the cache keeps the reference it was given
  return 1;
}

}  // namespace

void EnableClientSessionCache(SSL_CTX* ctx) {
  if (SSL_CTX_get_ex_data(ctx, ctxCacheIndex())) return;
  SSL_CTX_set_ex_data(ctx, ctxCacheIndex(), new SessionCache());
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &onNewSession);
}

namespace {

// A tag of the calling thread for the session cache's keys.
const std::string& threadTag() {
  static std::atomic<unsigned> next{0};
  thread_local const std::string tag = std::to_string(next.fetch_add(1)) + "|";
  return tag;
}

}  // namespace

void TlsStream::EnableSessionResumption(const std::string& server) {
  auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl_), ctxCacheIndex()));
  if (!cache) return;
  const std::string key = threadTag() + server;
  delete static_cast<std::string*>(SSL_get_ex_data(ssl_, sslKeyIndex()));
  SSL_set_ex_data(ssl_, sslKeyIndex(), new std::string(key));
  misc::MutexLock lk(cache->m);
  auto it = cache->byKey.find(key);
  if (it == cache->byKey.end()) return;
  if (SSL_SESSION_is_resumable(it->second) == 1) {
    SSL_set_session(ssl_, it->second);
  } else {
    SSL_SESSION_free(it->second);
    cache->byKey.erase(it);
  }
}

// ---------------------------------------------------------------- stream

TlsStream::TlsStream(tcp::socket sock, asio::ssl::context& ctx) : sock_(std::move(sock)) {
  ssl_ = SSL_new(ctx.native_handle());
  if (!ssl_) return;
  error_code ec;
  sock_.non_blocking(true, ec);
  BIO* rbio = BIO_new(TlsInBio::method());
  BIO_set_data(rbio, this);
  BIO* wbio = BIO_new(TlsOutBio::method());
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl_, rbio, wbio);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::~TlsStream() {
  if (!ssl_) return;
  // A connection that ended without a fatal TLS error keeps its session
  // resumable even when no goodbye could be sent.
  if (!failed_ && SSL_is_init_finished(ssl_)) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(ssl_);
}

void TlsStream::setRole(asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

std::string* TlsStream::outTarget() {
  if (stage_) return stage_;
  // output outside a staged call (should not happen): keep it in order
  return &pending_;
}

bool TlsStream::readyForIo(error_code& ec) {
  if (!ssl_) {
    ec = asio::error::no_memory;
    return false;
  }
  if (!sock_.is_open()) {
    ec = asio::error::bad_descriptor;
    return false;
  }
  return true;
}

TlsStream::error_code TlsStream::sslError(int ret) {
  const int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_ZERO_RETURN: return asio::error::eof;
    case SSL_ERROR_SYSCALL: {
      const unsigned long q = ERR_get_error();
      if (q != 0) {
        failed_ = true;
        return error_code(static_cast<int>(q), asio::error::get_ssl_category());
      }
      if (errno != 0) return error_code(errno, boost::system::system_category());
      return asio::ssl::error::stream_truncated;
    }
    case SSL_ERROR_SSL: {
      const unsigned long q = ERR_get_error();
      if (ERR_GET_REASON(q) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return asio::ssl::error::stream_truncated;
      failed_ = true;
      return error_code(static_cast<int>(q), asio::error::get_ssl_category());
    }
    default: failed_ = true; return error_code(e, asio::error::get_ssl_category());
  }
}

TlsStream::Step TlsStream::waitOrFail(int ret, error_code& ec) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ: return Step::WantRead;
    case SSL_ERROR_WANT_WRITE: return Step::WantWrite;
    default: ec = sslError(ret); return Step::Failed;
  }
}

void TlsStream::stageOutput(error_code& ec) {
  if (stage_ == &tlStage && !tlStage.empty()) {
    size_t off = 0;
    while (off < tlStage.size()) {
      const ssize_t n = ::send(sock_.native_handle(), tlStage.data() + off, tlStage.size() - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && !ec)
        ec = error_code(errno, boost::system::system_category());
      break;
    }
    if (off < tlStage.size() && !ec) pending_.append(tlStage, off, std::string::npos);
    tlStage.clear();
  }
  stage_ = nullptr;
}

TlsStream::Step TlsStream::flush(error_code& ec) {
  if (ec) return Step::Failed;
  while (pendingOff_ < pending_.size()) {
    const ssize_t n = ::send(sock_.native_handle(), pending_.data() + pendingOff_, pending_.size() - pendingOff_,
                             MSG_NOSIGNAL);
    if (n > 0) {
      pendingOff_ += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::WantWrite;
    ec = n < 0 ? error_code(errno, boost::system::system_category()) : error_code(asio::error::broken_pipe);
    return Step::Failed;
  }
  // all sent: a connection under no back-pressure keeps no output buffer
  std::string().swap(pending_);
  pendingOff_ = 0;
  return Step::Done;
}

TlsStream::Step TlsStream::handshakeStep(error_code& ec) {
  if (!readyForIo(ec)) return Step::Failed;
  stage_ = pending_.empty() ? &tlStage : &pending_;
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(ssl_);
  Step st = r == 1 ? Step::Done : waitOrFail(r, ec);
  if (st == Step::Failed) failed_ = true;
  releaseInput();
  error_code sec;
  stageOutput(sec);
  if (sec && st != Step::Failed) {
    ec = sec;
    st = Step::Failed;
  }
  return st;
}

TlsStream::Step TlsStream::readStep(void* p, size_t n, size_t& got, error_code& ec) {
  got = 0;
  if (!readyForIo(ec)) return Step::Failed;
  // Pending output (a write waiting for a peer that does not read, or an
  // answer an earlier read made) goes out as far as the socket takes it now;
  // a read never waits for it, so the two directions stay independent.
  if (pendingOff_ < pending_.size() && flush(ec) == Step::Failed) return Step::Failed;
  auto* out = static_cast<char*>(p);
  Step st = Step::Done;
  stage_ = pending_.empty() ? &tlStage : &pending_;
  // OpenSSL's record buffer is kept from record to record while data flows
  // (with buffers released it would be freed and allocated again for each
  // record) and given back once the connection waits for input.
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  for (;;) {
    clearErrors();
    errno = 0;
    size_t k = 0;
    const int r = SSL_read_ex(ssl_, out + got, n - got, &k);
    if (r == 1) {
      got += k;
      // more records already read from the socket: take them too
      if (got < n && (SSL_has_pending(ssl_) == 1 || inOff_ < inLen_)) continue;
      break;
    }
    if (got == 0) st = waitOrFail(r, ec);  // else an error or a wait comes with the next read
    break;
  }
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  if (st == Step::WantRead) (void)SSL_free_buffers(ssl_);  // refused while a record is partly read
  releaseInput();
  error_code sec;
  stageOutput(sec);
  if (sec && got == 0 && st != Step::Failed) {
    ec = sec;
    st = Step::Failed;
  }
  return st;
}

TlsStream::Step TlsStream::shutdownStep(error_code& ec) {
  if (!readyForIo(ec)) return Step::Failed;
  if (!SSL_is_init_finished(ssl_) || failed_) return Step::Done;
  stage_ = pending_.empty() ? &tlStage : &pending_;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);  // queues close_notify; the peer's is not awaited
  ERR_clear_error();
  stageOutput(ec);
  return ec ? Step::Failed : Step::Done;
}

void TlsStream::ShutdownNow() {
  error_code ec;
  if (shutdownStep(ec) == Step::Done) (void)flush(ec);
}

void TlsStream::CloseSocket() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

void TlsStream::beginWrite() {
  stage_ = pending_.empty() ? &tlStage : &pending_;
  coalesced_ = 0;
}

bool TlsStream::encrypt(const void* p, size_t n, error_code& ec, const uint8_t* mask, size_t maskOff) {
  if (ec) return false;
  if (!readyForIo(ec)) return false;
  auto write = [&](const void* d, size_t len) {
    clearErrors();
    errno = 0;
    size_t w = 0;
    const int r = SSL_write_ex(ssl_, d, len, &w);
    if (r != 1) ec = sslError(r);
    return r == 1;
  };
  const auto* in = static_cast<const char*>(p);
  while (n > 0) {
    if (!mask && coalesced_ == 0 && n >= kRecord) {
      // a large piece goes to OpenSSL as it is, whole records at a time
      const size_t whole = n - n % kRecord;
      if (!write(in, whole)) return false;
      in += whole;
      n -= whole;
      continue;
    }
    const size_t k = std::min(n, kRecord - coalesced_);
    char* dst = tlCoalesce + coalesced_;
    if (mask) {
      // masking is done while copying: one pass over the payload
      uint8_t m8[8];
      for (size_t i = 0; i < 8; ++i) m8[i] = mask[(maskOff + i) % 4];
      uint64_t m;
      std::memcpy(&m, m8, 8);
      size_t i = 0;
      for (; i + 8 <= k; i += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        w ^= m;
        std::memcpy(dst + i, &w, 8);
      }
      for (; i < k; ++i) dst[i] = static_cast<char>(in[i] ^ m8[i % 8]);
      maskOff = (maskOff + k) % 4;
    } else {
      std::memcpy(dst, in, k);
    }
    coalesced_ += k;
    in += k;
    n -= k;
    if (coalesced_ == kRecord) {
      coalesced_ = 0;
      if (!write(tlCoalesce, kRecord)) return false;
    }
  }
  return true;
}

void TlsStream::encryptFrame(uint8_t opcode, std::string_view payload, error_code& ec) {
  uint8_t h[14];
  size_t hn = 0;
  const bool client = IsClient();
  const size_t len = payload.size();
  h[hn++] = static_cast<uint8_t>(0x80 | (opcode & 0x0f));
  const uint8_t maskBit = client ? 0x80 : 0x00;
  if (len < 126) {
    h[hn++] = static_cast<uint8_t>(maskBit | len);
  } else if (len <= 0xffff) {
    h[hn++] = maskBit | 126;
    h[hn++] = static_cast<uint8_t>(len >> 8);
    h[hn++] = static_cast<uint8_t>(len);
  } else {
    h[hn++] = maskBit | 127;
    for (int i = 7; i >= 0; --i) h[hn++] = static_cast<uint8_t>(static_cast<uint64_t>(len) >> (8 * i));
  }
  uint8_t key[4] = {0, 0, 0, 0};
  if (client) {
    // a client's masking key comes from a strong source, fresh per frame
    if (!maskingKey(key)) {
      ec = asio::error::no_memory;
      return;
    }
    std::memcpy(h + hn, key, 4);
    hn += 4;
  }
  if (!encrypt(h, hn, ec)) return;
  (void)encrypt(payload.data(), payload.size(), ec, client ? key : nullptr, 0);
}

void TlsStream::endWrite(error_code& ec) {
  if (!ec && coalesced_ > 0) {
    clearErrors();
    size_t w = 0;
    const int r = SSL_write_ex(ssl_, tlCoalesce, coalesced_, &w);
    if (r != 1) ec = sslError(r);
  }
  coalesced_ = 0;
  if (stage_) stageOutput(ec);
}

void teardown(boost::beast::role_type, TlsStream& s, boost::system::error_code& ec) {
  s.ShutdownNow();
  s.CloseSocket();
  ec = {};
}

}  // namespace orv::netx
