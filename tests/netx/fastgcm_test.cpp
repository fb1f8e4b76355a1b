// The built-in AES-GCM against OpenSSL's default implementation: the same
// ciphertext and tag for every key size, length and split of the input,
// forged messages refused, one message per IV, and TLS 1.2 and 1.3
// connections (in memory) between a peer that uses it and one that does not.
#include "netx/fastgcm.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "certs.hpp"

namespace orv::netx {
namespace {

using Bytes = std::vector<unsigned char>;

// A failing generator is recorded as a test failure but does not stop the caller. For n = 0 it is
// not called at all.
Bytes randomBytes(size_t n) {
  Bytes b(n);
  if (n) EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

// One deleter with two overloads serves both smart pointers below, so each object goes to its own
// OpenSSL free function.
struct CipherDeleter {
  void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// A key length other than 16 selects AES-256. `props` decides which provider may supply the
// cipher; the result is null if none fits, so callers check it before use.
CipherPtr fetch(size_t keyLen, const char* props) {
  return CipherPtr(EVP_CIPHER_fetch(nullptr, keyLen == 16 ? "AES-128-GCM" : "AES-256-GCM", props));
}

// Runs `in` through `cipher` in pieces of at most `piece` bytes; returns the
// output, and the tag (encrypting) or whether the tag held (decrypting).
struct Sealed {
  Bytes out;
  Bytes tag;
  // Stays false on each early return of run(), when `out` may be only partly filled.
  bool ok = false;
};
Sealed run(EVP_CIPHER* cipher, bool enc, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in,
           size_t piece, const Bytes& tag = {}) {
  Sealed s;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Initialised in two steps: this call fixes cipher and direction only, because the IV length has
  // to be known before the IV itself is handed over below.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc ? 1 : 0, nullptr) != 1) return s;
  size_t ivLen = iv.size();
  const OSSL_PARAM ivParams[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLen),
                                 OSSL_PARAM_construct_end()};
  // 12 bytes is the length GCM starts with, so only other lengths are set.
  if (ivLen != 12 && EVP_CIPHER_CTX_set_params(ctx.get(), ivParams) != 1) return s;
  // The null cipher keeps the one set above.
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.data(), enc ? 1 : 0, nullptr) != 1) return s;
  // When decrypting, the expected tag must be in place before the final call, which compares it.
  // The cast is only for the call's untyped pointer; setting a tag reads the buffer.
  if (!enc && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                                  const_cast<unsigned char*>(tag.data())) != 1) {
    return s;
  }
  int n = 0;
  // A null output pointer marks the input as AAD: it goes into the tag and produces no output. It
  // has to come before the first text byte.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1) {
    return s;
  }
  s.out.resize(in.size());
  // Empty input makes no update call here, so the tag then covers the AAD alone.
  for (size_t off = 0; off < in.size(); off += piece) {
    const size_t k = std::min(piece, in.size() - off);
    // GCM works as a stream: each update must return as many bytes as it took, even for a piece
    // that ends inside a 16-byte block. That is why one offset serves both input and output.
    if (EVP_CipherUpdate(ctx.get(), s.out.data() + off, &n, in.data() + off, static_cast<int>(k)) != 1 ||
        static_cast<size_t>(n) != k) {
      return s;
    }
  }
  unsigned char end[16];
  // GCM has no padding, so the final call must write nothing. When decrypting, this is where the
  // tag is checked: the text in `out` is unverified until it succeeds.
  if (EVP_CipherFinal_ex(ctx.get(), end, &n) != 1 || n != 0) return s;
  if (enc) {
    s.tag.resize(16);
    // The tag can be read only now, as the final call completes it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, s.tag.data()) != 1) return s;
  }
  s.ok = true;
  return s;
}

class FastGcm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Null means the built-in cipher is not available. Skipping in SetUp keeps the test bodies
    // from running, so they can use query_ without a check.
    query_ = FastGcmPropertyQuery();
    if (!query_) GTEST_SKIP() << "the built-in AES-GCM is not in use here (processor, build or environment)";
  }
  const char* query_ = nullptr;
};

TEST_F(FastGcm, ChosenWhereAskedAndReplacesNothingElse) {
  for (size_t keyLen : {16u, 32u}) {
    CipherPtr preferred = fetch(keyLen, query_);
    ASSERT_TRUE(preferred);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(preferred.get())), "orvgcm");
    // A strict query: it can be met by the default provider alone, whatever else is loaded.
    CipherPtr plain = fetch(keyLen, "provider=default");
    ASSERT_TRUE(plain);
    EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(plain.get())), "default");
    EXPECT_EQ(EVP_CIPHER_get_mode(preferred.get()), EVP_CIPH_GCM_MODE);
    EXPECT_EQ(EVP_CIPHER_get_key_length(preferred.get()), static_cast<int>(keyLen));
    EXPECT_EQ(EVP_CIPHER_get_iv_length(preferred.get()), 12);
    // Generic callers such as libssl look at the mode and this flag to tell an AEAD cipher from
    // one that needs a separate MAC.
    EXPECT_NE(EVP_CIPHER_get_flags(preferred.get()) & EVP_CIPH_FLAG_AEAD_CIPHER, 0u);
  }
  // the default provider still serves everything else
  CipherPtr cbc(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", query_));
  // Shows that the query is a preference: as a strict demand for orvgcm it could not yield a
  // cipher of the default provider.
  ASSERT_TRUE(cbc);
  EXPECT_STREQ(OSSL_PROVIDER_get0_name(EVP_CIPHER_get0_provider(cbc.get())), "default");
}

TEST_F(FastGcm, MatchesTheDefaultImplementationAndRefusesForgeries) {
  // The short lengths lie around the 16-byte block, with 0 for a message that is only a tag. 4096
  // + 5 ends in a partial block, while 70000 is exactly 4375 blocks.
  const size_t lengths[] = {0, 1, 15, 16, 17, 255, 4096 + 5, 70000};
  // 200 bytes of AAD and 16-byte IVs are beyond the fast path (delegated)
  const size_t aadLengths[] = {0, 5, 13, 200};
  const size_t ivLengths[] = {12, 16};
  // The first size is larger than any message here and so means a single call. 1000 is 62 blocks
  // and 8 bytes, which splits inside a block; 7 never fills a block in one call.
  const size_t pieces[] = {1 << 20, 1000, 7};
  for (size_t keyLen : {16u, 32u}) {
    // Strict here, unlike query_: a silent fall-back to the default provider would compare that
    // implementation with itself.
    CipherPtr ours = fetch(keyLen, "provider=orvgcm");
    CipherPtr ref = fetch(keyLen, "provider=default");
    ASSERT_TRUE(ours && ref);
    for (size_t len : lengths) {
      for (size_t aadLen : aadLengths) {
        for (size_t piece : pieces) {
          for (size_t ivLen : ivLengths) {
            // Leaves 255 bytes as the longest message cut in sevens, which is 36 full pieces and
            // one of 3.
            if (piece == 7 && len > 4096) continue;  // enough small pieces already
            SCOPED_TRACE("key " + std::to_string(keyLen) + " len " + std::to_string(len) + " aad " +
                         std::to_string(aadLen) + " piece " + std::to_string(piece) + " iv " + std::to_string(ivLen));
            const Bytes key = randomBytes(keyLen), iv = randomBytes(ivLen), aad = randomBytes(aadLen),
                        plain = randomBytes(len);
            const Sealed a = run(ours.get(), true, key, iv, aad, plain, piece);
            // The reference takes the whole text in one call, so a match also shows that splitting
            // has no effect on the result.
            const Sealed b = run(ref.get(), true, key, iv, aad, plain, 1 << 20);
            ASSERT_TRUE(a.ok && b.ok);
            EXPECT_EQ(a.out, b.out);
            EXPECT_EQ(a.tag, b.tag);

            // Opens what the reference sealed. This also proves the setup for the checks below,
            // whose runs differ from it in one flipped bit.
            const Sealed opened = run(ours.get(), false, key, iv, aad, b.out, piece, b.tag);
            EXPECT_TRUE(opened.ok);
            EXPECT_EQ(opened.out, plain);

            Bytes badTag = b.tag;
            // The damaged byte moves with the length, byte 1 for 17 and byte 15 for 255, so a
            // comparison of only part of the tag would be noticed.
            badTag[len % 16] ^= 0x01;
            EXPECT_FALSE(run(ours.get(), false, key, iv, aad, b.out, piece, badTag).ok);
            if (len > 0) {
              Bytes badText = b.out;
              badText[len / 2] ^= 0x80;
              EXPECT_FALSE(run(ours.get(), false, key, iv, aad, badText, piece, b.tag).ok);
            }
            if (aadLen > 0) {
              Bytes badAad = aad;
              badAad[0] ^= 0x01;
              EXPECT_FALSE(run(ours.get(), false, key, iv, badAad, b.out, piece, b.tag).ok);
            }
          }
        }
      }
    }
  }
}

TEST_F(FastGcm, AnIvServesOneMessage) {
  CipherPtr ours = fetch(16, "provider=orvgcm");
  const Bytes key = randomBytes(16), iv = randomBytes(12), plain = randomBytes(64);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), ours.get(), key.data(), iv.data(), nullptr), 1);
  unsigned char out[64];
  int n = 0;
  ASSERT_EQ(EVP_EncryptUpdate(ctx.get(), out, &n, plain.data(), 64), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx.get(), out, &n), 1);
  // the same key stream again would give away both messages
  EXPECT_NE(EVP_EncryptUpdate(ctx.get(), out, &n, plain.data(), 64), 1);
  // No second tag may come out either, not even for a message without text.
  EXPECT_NE(EVP_EncryptFinal_ex(ctx.get(), out, &n), 1);
  // a new IV makes it usable again
  const Bytes iv2 = randomBytes(12);
  // Null cipher and key keep the ones already set; only the IV changes.
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx.get(), nullptr, nullptr, iv2.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out, &n, plain.data(), 64), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out, &n), 1);
}

// ------------------------------------------------------------------ TLS

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  // SSL_free also releases the BIOs attached to the connection, so the test below does not free
  // its BIO pair.
  void operator()(SSL* s) const { SSL_free(s); }
};

// Runs both ends of a handshake in turns until `done` (or a failure).
bool pump(SSL* a, SSL* b, const std::function<bool()>& done) {
  // The round limit turns a handshake that makes no progress into a false result instead of an
  // endless loop.
  for (int i = 0; i < 100 && !done(); ++i) {
    for (SSL* s : {a, b}) {
      if (SSL_is_init_finished(s)) continue;
      const int r = SSL_do_handshake(s);
      if (r == 1) continue;
      const int e = SSL_get_error(s, r);
      // WANT_READ is the normal outcome of a turn: this end has sent its part and waits for the
      // other, which runs next.
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
    }
  }
  return done();
}

// Sends `data` from `from` to `to` in 64 KiB writes while reading on the
// other side; returns what arrived.
Bytes transfer(SSL* from, SSL* to, const Bytes& data) {
  Bytes got;
  size_t sent = 0;
  unsigned char buf[32768];
  for (int i = 0; i < 100000 && got.size() < data.size(); ++i) {
    if (sent < data.size()) {
      size_t w = 0;
      // `sent` moves only after a successful write, so a retry passes the same pointer and length
      // again, as OpenSSL requires. 300000 bytes go out as four writes of 65536 and one of 37856.
      const size_t k = std::min<size_t>(65536, data.size() - sent);
      if (SSL_write_ex(from, data.data() + sent, k, &w) == 1) {
        sent += w;
      } else {
        const int e = SSL_get_error(from, 0);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) break;
      }
    }
    size_t r = 0;
    while (SSL_read_ex(to, buf, sizeof buf, &r) == 1) got.insert(got.end(), buf, buf + r);
    // The inner loop ends when a read fails. Wanting more input only means that all complete
    // records were taken; anything else ends the transfer, and the short result fails the caller's
    // comparison.
    const int e = SSL_get_error(to, 0);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
  }
  return got;
}

TEST_F(FastGcm, TlsConnectionsWithAPeerThatDoesNotUseIt) {
  // The TLS 1.2 suites below authenticate with ECDSA, so this has to be an elliptic-curve key.
  testsupport::Key key = testsupport::NewKey();
  testsupport::Cert cert = testsupport::NewCert("server.test", key.get(), nullptr, nullptr, false, -1, 30);
  struct Case {
    const char* name;
    int version;
    const char* suites;  // TLS 1.3 suites or a TLS 1.2 cipher list
    bool fastClient;
  };
  const Case cases[] = {
      {"1.3 AES-128, fast client", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", true},
      {"1.3 AES-256, fast client", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", true},
      {"1.3 AES-128, fast server", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", false},
      {"1.2 AES-128, fast client", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"1.2 AES-256, fast client", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"1.2 AES-256, fast server", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one end gets query_, and the other prefers the default provider. An error made alike
    // in sealing and opening would cancel out if both ends used the same code.
    std::unique_ptr<SSL_CTX, SslCtxDeleter> cctx(
        SSL_CTX_new_ex(nullptr, c.fastClient ? query_ : "?provider=default", TLS_client_method()));
    std::unique_ptr<SSL_CTX, SslCtxDeleter> sctx(
        SSL_CTX_new_ex(nullptr, c.fastClient ? "?provider=default" : query_, TLS_server_method()));
    ASSERT_TRUE(cctx && sctx);
    for (SSL_CTX* x : {cctx.get(), sctx.get()}) {
      // Equal minimum and maximum pin the version, so a case cannot pass by negotiating another
      // one.
      SSL_CTX_set_min_proto_version(x, c.version);
      SSL_CTX_set_max_proto_version(x, c.version);
      // OpenSSL keeps TLS 1.3 suites and the older cipher list as separate settings.
      if (c.version == TLS1_3_VERSION) {
        ASSERT_EQ(SSL_CTX_set_ciphersuites(x, c.suites), 1);
      } else {
        ASSERT_EQ(SSL_CTX_set_cipher_list(x, c.suites), 1);
      }
    }
    // Only the server needs a certificate. The client keeps OpenSSL's default of not verifying it,
    // so no trust store is set up.
    ASSERT_EQ(SSL_CTX_use_certificate(sctx.get(), cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(sctx.get(), key.get()), 1);
    std::unique_ptr<SSL, SslCtxDeleter> client(SSL_new(cctx.get())), server(SSL_new(sctx.get()));
    BIO *cb = nullptr, *sb = nullptr;
    // The pair joins both ends in memory. Each direction holds 1 MiB, so a 64 KiB write with its
    // record overhead fits before the other side reads.
    ASSERT_EQ(BIO_new_bio_pair(&cb, 1 << 20, &sb, 1 << 20), 1);
    // Passing the same BIO for reading and writing hands over its single reference.
    SSL_set_bio(client.get(), cb, cb);
    SSL_set_bio(server.get(), sb, sb);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    ASSERT_TRUE(pump(client.get(), server.get(),
                     [&] { return SSL_is_init_finished(client.get()) && SSL_is_init_finished(server.get()); }));
    const std::string suite = SSL_CIPHER_get_name(SSL_get_current_cipher(client.get()));
    EXPECT_EQ(suite, c.suites);

    // The last write of `down` is 3393 bytes, 212 blocks and one byte, so a record with a partial
    // block is covered too.
    const Bytes up = randomBytes(300000), down = randomBytes(200001);
    EXPECT_EQ(transfer(client.get(), server.get(), up), up);
    EXPECT_EQ(transfer(server.get(), client.get(), down), down);
    if (c.version == TLS1_3_VERSION) {
      // new keys on both sides, then more records
      ASSERT_EQ(SSL_key_update(client.get(), SSL_KEY_UPDATE_REQUESTED), 1);
      EXPECT_EQ(transfer(client.get(), server.get(), down), down);
      // The client's update, and its request for one in return, travel with the first transfer.
      // The server answers when it next writes, so this direction is needed to exercise its new
      // sending key.
      EXPECT_EQ(transfer(server.get(), client.get(), up), up);
    }
  }
}

}  // namespace
}  // namespace orv::netx
