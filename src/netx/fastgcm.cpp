/*
 * Offers AES-GCM from the ipsec-mb library to OpenSSL as a built-in provider, and returns the
 * property query that makes fetches prefer it. OpenSSL finds the ciphers through the dispatch
 * tables and drives one GcmCtx per cipher context: init with key and IV, update for AAD and then
 * data, final for the tag. The context either runs on the fast library or, once its fallback is
 * set, passes the work to OpenSSL's default implementation. The library manager is shared by all
 * contexts and is set before the provider is registered.
 */
#include "netx/fastgcm.hpp"

#include <cstdlib>
#include <string_view>

#ifdef ORV_HAVE_IPSEC_MB

#include <intel-ipsec-mb.h>
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <climits>
#include <cstring>
#include <new>

namespace orv::netx {
namespace {

// Set once, before the provider is registered; read-only afterwards. The GCM
// entry points of the manager keep no state of their own (it lives in the
// key and context structures below), so any thread may call them.
IMB_MGR* gMgr = nullptr;
// The loaded provider: kept for the life of the process.
OSSL_PROVIDER* gProvider = nullptr;

constexpr size_t kIvLen = 12;
constexpr size_t kTagLen = 16;
// TLS 1.3 authenticates the 5-byte record header; nothing larger is needed.
constexpr size_t kMaxAad = 64;

// State of one cipher context. A message needs keySet and ivSet; AAD is collected until start()
// hands it to the library, and after that only data is accepted. While fallback is set, it holds
// the real message state, and the fast-path fields no longer describe the message.
struct GcmCtx {
  gcm_key_data key;  // expanded key and hash key powers (64-byte aligned)
  gcm_context_data st;
  size_t keyLen = 0;  // 16 or 32
  // Kept beside the expanded key because makeFallback may need the original key bytes long after
  // init.
  unsigned char rawKey[32] = {};
  unsigned char iv[kIvLen] = {};
  unsigned char aad[kMaxAad] = {};
  size_t aadLen = 0;
  // Has two roles: the computed tag when encrypting (see tagReady), the expected one when
  // decrypting (see tagSet).
  unsigned char tag[kTagLen] = {};
  size_t tagLen = kTagLen;
  bool enc = true;
  bool keySet = false;
  bool ivSet = false;     // an IV waits for its message; cleared by final
  bool started = false;   // the message's AAD is taken, data may follow
  bool tagSet = false;    // decrypting: the expected tag is known
  bool tagReady = false;  // encrypting: final produced the tag
  // IV length asked for; anything but 12 bytes is delegated.
  size_t ivLen = kIvLen;
  // What the fast path does not cover is handed to the default
  // implementation, for the rest of this context's key: TLS 1.2 record mode
  // (fixed IV part, explicit nonces it generates, whole records in one call),
  // IVs other than 12 bytes, and AAD over kMaxAad bytes.
  EVP_CIPHER_CTX* fallback = nullptr;
};

// The fallback goes first, since wiping the struct also clears the pointer to it. The wipe covers
// the raw key and the expanded key and must come before the delete.
void cleanseFree(GcmCtx* c) {
  if (!c) return;
  if (c->fallback) EVP_CIPHER_CTX_free(c->fallback);
  OPENSSL_cleanse(c, sizeof *c);
  delete c;
}

// Begins the message in the library, at most once per message. It is put off until the first data,
// or until final for a message without data, because the library's init call takes the whole AAD
// at once while OpenSSL may deliver it in several updates.
void start(GcmCtx* c) {
  if (c->started) return;
  if (c->keyLen == 16) {
    IMB_AES128_GCM_INIT(gMgr, &c->key, &c->st, c->iv, c->aad, c->aadLen);
  } else {
    IMB_AES256_GCM_INIT(gMgr, &c->key, &c->st, c->iv, c->aad, c->aadLen);
  }
  c->started = true;
}

// Sets up the default implementation with this context's key (and IV
// length); the current message, if any, is not carried over.
bool makeFallback(GcmCtx* c) {
  if (c->fallback) return true;
  if (!c->keySet) return false;
  // The property ties the fetch to the default provider, so it cannot return this provider's
  // cipher of the same name.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c->keyLen == 16 ? "AES-128-GCM" : "AES-256-GCM", "provider=default");
  if (!cipher) return false;
  EVP_CIPHER_CTX* fb = EVP_CIPHER_CTX_new();
  const int enc = c->enc ? 1 : 0;
  size_t ivLen = c->ivLen;
  const OSSL_PARAM ivParams[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, &ivLen),
                                 OSSL_PARAM_construct_end()};
  // The order matters: first the cipher without a key, then the IV length, then the key. The IV is
  // left out here; delegateMessage or init supplies it.
  const bool ok = fb && EVP_CipherInit_ex2(fb, cipher, nullptr, nullptr, enc, nullptr) == 1 &&
                  (c->ivLen == kIvLen || EVP_CIPHER_CTX_set_params(fb, ivParams) == 1) &&
                  EVP_CipherInit_ex2(fb, nullptr, c->rawKey, nullptr, enc, nullptr) == 1;
  EVP_CIPHER_free(cipher);  // the context keeps its own reference
  if (!ok) {
    EVP_CIPHER_CTX_free(fb);
    return false;
  }
  c->fallback = fb;
  return true;
}

// Moves the message in progress (IV, AAD so far, expected tag) to the
// default implementation; no data has been processed yet.
bool delegateMessage(GcmCtx* c) {
  // Call this only before start(): bytes already processed by the fast library could not be
  // replayed. From here on c->fallback is set, so later calls, the one for the tag included, go
  // straight to it.
  if (!makeFallback(c)) return false;
  int n = 0;
  if (EVP_CipherInit_ex2(c->fallback, nullptr, nullptr, c->iv, c->enc ? 1 : 0, nullptr) != 1) return false;
  if (c->aadLen && EVP_CipherUpdate(c->fallback, nullptr, &n, c->aad, static_cast<int>(c->aadLen)) != 1) {
    return false;
  }
  if (c->tagSet && EVP_CIPHER_CTX_ctrl(c->fallback, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(c->tagLen), c->tag) != 1) {
    return false;
  }
  return true;
}

// ------------------------------------------------------------- dispatch

template <size_t KeyLen>
void* newCtx(void*) {
  // OpenSSL calls this from C, so running out of memory must show as null and not as an exception.
  // The key length is fixed by the algorithm fetched, and init refuses any other.
  auto* c = new (std::nothrow) GcmCtx;
  if (c) c->keyLen = KeyLen;
  return c;
}

void freeCtx(void* v) { cleanseFree(static_cast<GcmCtx*>(v)); }

void* dupCtx(void* v) {
  const auto* c = static_cast<const GcmCtx*>(v);
  auto* d = new (std::nothrow) GcmCtx(*c);
  if (!d) return nullptr;
  // The struct copy also copied the pointer. It is cleared before anything can fail, so that
  // cleanseFree(d) cannot release the fallback that still belongs to the source context.
  d->fallback = nullptr;
  if (c->fallback) {
    d->fallback = EVP_CIPHER_CTX_new();
    if (!d->fallback || EVP_CIPHER_CTX_copy(d->fallback, c->fallback) != 1) {
      cleanseFree(d);
      return nullptr;
    }
  }
  return d;
}

int setCtxParams(void* v, const OSSL_PARAM params[]);

// Common part of both init entry points. Key and IV are each optional: a null key keeps the
// expanded key, so a caller can set the key once and then give only a new IV for each message.
int init(void* v, const unsigned char* key, size_t keyLen, const unsigned char* iv, size_t ivLen,
         const OSSL_PARAM params[], bool enc) {
  auto* c = static_cast<GcmCtx*>(v);
  // Set before the key is handled, because makeFallback reads the direction from the context.
  c->enc = enc;
  if (key) {
    if (keyLen != c->keyLen) return 0;
    std::memcpy(c->rawKey, key, keyLen);
    if (c->keyLen == 16) {
      IMB_AES128_GCM_PRE(gMgr, key, &c->key);
    } else {
      IMB_AES256_GCM_PRE(gMgr, key, &c->key);
    }
    c->keySet = true;
    // a new key starts over; record mode, if used, is set up again
    if (c->fallback) {
      EVP_CIPHER_CTX_free(c->fallback);
      c->fallback = nullptr;
    }
    // An IV length set before the key could only be noted by setCtxParams; now that the key is
    // there, the fallback can be built.
    if (c->ivLen != kIvLen && !makeFallback(c)) return 0;
  }
  if (iv && !c->fallback) {
    if (ivLen != kIvLen) return 0;
    std::memcpy(c->iv, iv, kIvLen);
    c->ivSet = true;
  }
  // A fallback that survived, or was just built, gets the IV and the direction in place of the
  // fast path.
  if (c->fallback && EVP_CipherInit_ex2(c->fallback, nullptr, nullptr, iv, enc ? 1 : 0, nullptr) != 1) {
    return 0;
  }
  // The old message is cleared before the parameters are applied. The other way round, an expected
  // tag passed in params would be lost at once.
  c->started = false;
  c->aadLen = 0;
  c->tagSet = false;
  c->tagReady = false;
  return setCtxParams(v, params);
}

int encryptInit(void* v, const unsigned char* key, size_t keyLen, const unsigned char* iv, size_t ivLen,
                const OSSL_PARAM params[]) {
  return init(v, key, keyLen, iv, ivLen, params, true);
}

int decryptInit(void* v, const unsigned char* key, size_t keyLen, const unsigned char* iv, size_t ivLen,
                const OSSL_PARAM params[]) {
  return init(v, key, keyLen, iv, ivLen, params, false);
}

// Takes AAD when `out` is null, otherwise encrypts or decrypts data. All AAD must come before the
// first data. Output is as long as input, so nothing is held back between calls.
int update(void* v, unsigned char* out, size_t* outl, size_t outSize, const unsigned char* in, size_t inl) {
  auto* c = static_cast<GcmCtx*>(v);
  if (c->fallback) {
    int n = 0;
    // The EVP call takes its length as an int, so larger inputs are refused before the cast.
    if (inl > INT_MAX || EVP_CipherUpdate(c->fallback, out, &n, in, static_cast<int>(inl)) != 1) return 0;
    *outl = static_cast<size_t>(n);
    return 1;
  }
  // final clears ivSet, so a further update fails until init supplies a new IV.
  if (!c->keySet || !c->ivSet) return 0;
  if (!out) {  // additional authenticated data
    if (c->started) return 0;
    // The subtraction cannot wrap, as aadLen stays within kMaxAad. With 5 bytes collected, 59 more
    // still fit; with 60 the message moves to the fallback, and the repeated call takes the branch
    // at the top.
    if (inl > kMaxAad - c->aadLen) {
      if (!delegateMessage(c)) return 0;
      return update(v, out, outl, outSize, in, inl);
    }
    if (inl) std::memcpy(c->aad + c->aadLen, in, inl);
    c->aadLen += inl;
    *outl = inl;
    return 1;
  }
  if (outSize < inl) return 0;
  start(c);
  if (inl) {
    if (c->enc) {
      if (c->keyLen == 16) {
        IMB_AES128_GCM_ENC_UPDATE(gMgr, &c->key, &c->st, out, in, inl);
      } else {
        IMB_AES256_GCM_ENC_UPDATE(gMgr, &c->key, &c->st, out, in, inl);
      }
    } else if (c->keyLen == 16) {
      IMB_AES128_GCM_DEC_UPDATE(gMgr, &c->key, &c->st, out, in, inl);
    } else {
      IMB_AES256_GCM_DEC_UPDATE(gMgr, &c->key, &c->st, out, in, inl);
    }
  }
  *outl = inl;
  return 1;
}

// Ends the message. No bytes are written to `out` on the fast path: an encrypting caller fetches
// the tag through getCtxParams, and a decrypting caller learns from the return value whether the
// tag matched.
int final(void* v, unsigned char* out, size_t* outl, size_t) {
  auto* c = static_cast<GcmCtx*>(v);
  if (c->fallback) {
    int n = 0;
    if (EVP_CipherFinal_ex(c->fallback, out, &n) != 1) return 0;
    *outl = static_cast<size_t>(n);
    return 1;
  }
  if (!c->keySet || !c->ivSet) return 0;
  // Covers a message without data: update had no reason to start it, yet its tag must still cover
  // the IV and the AAD.
  start(c);
  unsigned char t[kTagLen];
  // an IV serves one message: the next one needs a new IV
  c->ivSet = false;
  c->started = false;
  c->aadLen = 0;
  *outl = 0;
  if (c->enc) {
    if (c->keyLen == 16) {
      IMB_AES128_GCM_ENC_FINALIZE(gMgr, &c->key, &c->st, t, kTagLen);
    } else {
      IMB_AES256_GCM_ENC_FINALIZE(gMgr, &c->key, &c->st, t, kTagLen);
    }
    std::memcpy(c->tag, t, kTagLen);
    c->tagReady = true;
    return 1;
  }
  if (c->keyLen == 16) {
    IMB_AES128_GCM_DEC_FINALIZE(gMgr, &c->key, &c->st, t, kTagLen);
  } else {
    IMB_AES256_GCM_DEC_FINALIZE(gMgr, &c->key, &c->st, t, kTagLen);
  }
  // Without an expected tag decryption fails. Only tagLen bytes are compared, in constant time, so
  // a 12-byte tag is matched against the first 12 computed ones. update has already handed out the
  // plaintext by now, so the caller must not use it unless this returns 1.
  const bool ok = c->tagSet && CRYPTO_memcmp(t, c->tag, c->tagLen) == 0;
  c->tagSet = false;
  // After a mismatch this buffer holds the tag that would have been accepted, so it does not stay
  // on the stack.
  OPENSSL_cleanse(t, sizeof t);
  return ok ? 1 : 0;
}

// One-shot use (EVP_Cipher): the same as update, or final when `in` is null.
int cipher(void* v, unsigned char* out, size_t* outl, size_t outSize, const unsigned char* in, size_t inl) {
  if (!in) return final(v, out, outl, outSize);
  return update(v, out, outl, outSize, in, inl);
}

// Answers questions about the algorithm, before any context exists; hence the key length comes
// from the template and the IV length is the default 12. Parameters the caller did not ask for are
// skipped. Block size 1 tells OpenSSL that no padding or block buffering is needed.
template <size_t KeyLen>
int getParams(OSSL_PARAM params[]) {
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_MODE)) && !OSSL_PARAM_set_uint(p, EVP_CIPH_GCM_MODE)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) && !OSSL_PARAM_set_size_t(p, KeyLen)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) && !OSSL_PARAM_set_size_t(p, kIvLen)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_BLOCK_SIZE)) && !OSSL_PARAM_set_size_t(p, 1)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD)) && !OSSL_PARAM_set_int(p, 1)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_CUSTOM_IV)) && !OSSL_PARAM_set_int(p, 1)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_CTS)) && !OSSL_PARAM_set_int(p, 0)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK)) && !OSSL_PARAM_set_int(p, 0)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_HAS_RAND_KEY)) && !OSSL_PARAM_set_int(p, 0)) return 0;
  return 1;
}

const OSSL_PARAM* gettableParams(void*) {
  static const OSSL_PARAM list[] = {
      OSSL_PARAM_uint(OSSL_CIPHER_PARAM_MODE, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_BLOCK_SIZE, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_AEAD, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_CUSTOM_IV, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_CTS, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_TLS1_MULTIBLOCK, nullptr),
      OSSL_PARAM_int(OSSL_CIPHER_PARAM_HAS_RAND_KEY, nullptr),
      OSSL_PARAM_END,
  };
  return list;
}

int getCtxParams(void* v, OSSL_PARAM params[]) {
  auto* c = static_cast<GcmCtx*>(v);
  // The fallback knows the real IV, tag and record-mode values, so it answers the whole request.
  if (c->fallback) return EVP_CIPHER_CTX_get_params(c->fallback, params);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IVLEN)) && !OSSL_PARAM_set_size_t(p, c->ivLen)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_KEYLEN)) && !OSSL_PARAM_set_size_t(p, c->keyLen)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAGLEN)) && !OSSL_PARAM_set_size_t(p, c->tagLen)) return 0;
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_IV)) && !OSSL_PARAM_set_octet_string(p, c->iv, kIvLen)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_UPDATED_IV)) && !OSSL_PARAM_set_octet_string(p, c->iv, kIvLen)) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TAG))) {
    // The size of the caller's buffer selects the tag length: 12 asks for the first 12 bytes. The
    // tag can be read only when encrypting, after final and before the next init.
    const size_t sz = p->data_size;
    if (!c->enc || !c->tagReady || sz == 0 || sz > kTagLen) return 0;
    if (!OSSL_PARAM_set_octet_string(p, c->tag, sz)) return 0;
  }
  // record-mode values exist only once record mode is in use
  if (OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD) ||
      OSSL_PARAM_locate(params, OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN)) {
    return 0;
  }
  return 1;
}

// Applies parameters from init or from a direct call. Record mode switches to the fallback, which
// needs the key to be set already. Once a fallback exists it receives the whole array, so nothing
// is interpreted twice.
int setCtxParams(void* v, const OSSL_PARAM params[]) {
  auto* c = static_cast<GcmCtx*>(v);
  if (!params) return 1;
  const bool recordMode = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_AAD) ||
                          OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED) ||
                          OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV);
  if (recordMode && !makeFallback(c)) return 0;
  if (c->fallback) return EVP_CIPHER_CTX_set_params(c->fallback, params);
  const OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_IVLEN))) {
    size_t n = 0;
    if (!OSSL_PARAM_get_size_t(p, &n) || n == 0) return 0;
    c->ivLen = n;
    // unused
    if (n != kIvLen && c->keySet) {
      // another IV length: the default implementation takes over
      if (!makeFallback(c)) return 0;
      return EVP_CIPHER_CTX_set_params(c->fallback, params);
    }
  }
  if ((p = OSSL_PARAM_locate_const(params, OSSL_CIPHER_PARAM_AEAD_TAG))) {
    // A null data pointer sets only the tag length; with data, the tag is stored as the expected
    // one.
    if (p->data_type != OSSL_PARAM_OCTET_STRING || p->data_size == 0 || p->data_size > kTagLen) return 0;
    if (p->data) {
      if (c->enc) return 0;  // an expected tag means decrypting
      std::memcpy(c->tag, p->data, p->data_size);
      c->tagSet = true;
    }
    c->tagLen = p->data_size;
  }
  return 1;
}

const OSSL_PARAM* gettableCtxParams(void*, void*) {
  static const OSSL_PARAM list[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_KEYLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_IVLEN, nullptr),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TAGLEN, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_UPDATED_IV, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD_PAD, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_GET_IV_GEN, nullptr, 0),
      OSSL_PARAM_END,
  };
  return list;
}

const OSSL_PARAM* settableCtxParams(void*, void*) {
  static const OSSL_PARAM list[] = {
      OSSL_PARAM_size_t(OSSL_CIPHER_PARAM_AEAD_IVLEN, nullptr),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, nullptr, 0),
      OSSL_PARAM_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV, nullptr, 0),
      OSSL_PARAM_END,
  };
  return list;
}

using Fn = void (*)();

// OpenSSL casts each entry back to the signature that its function id stands for. The casts here
// hide a mismatch from the compiler, so id and signature must be kept in step by hand. Only newCtx
// and getParams depend on the key length; the rest read it from the context.
template <size_t KeyLen>
const OSSL_DISPATCH kGcmFunctions[] = {
    {OSSL_FUNC_CIPHER_NEWCTX, reinterpret_cast<Fn>(&newCtx<KeyLen>)},
    {OSSL_FUNC_CIPHER_FREECTX, reinterpret_cast<Fn>(&freeCtx)},
    {OSSL_FUNC_CIPHER_DUPCTX, reinterpret_cast<Fn>(&dupCtx)},
    {OSSL_FUNC_CIPHER_ENCRYPT_INIT, reinterpret_cast<Fn>(&encryptInit)},
    {OSSL_FUNC_CIPHER_DECRYPT_INIT, reinterpret_cast<Fn>(&decryptInit)},
    {OSSL_FUNC_CIPHER_UPDATE, reinterpret_cast<Fn>(&update)},
    {OSSL_FUNC_CIPHER_FINAL, reinterpret_cast<Fn>(&final)},
    {OSSL_FUNC_CIPHER_CIPHER, reinterpret_cast<Fn>(&cipher)},
    {OSSL_FUNC_CIPHER_GET_PARAMS, reinterpret_cast<Fn>(&getParams<KeyLen>)},
    {OSSL_FUNC_CIPHER_GETTABLE_PARAMS, reinterpret_cast<Fn>(&gettableParams)},
    {OSSL_FUNC_CIPHER_GET_CTX_PARAMS, reinterpret_cast<Fn>(&getCtxParams)},
    {OSSL_FUNC_CIPHER_SET_CTX_PARAMS, reinterpret_cast<Fn>(&setCtxParams)},
    {OSSL_FUNC_CIPHER_GETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(&gettableCtxParams)},
    {OSSL_FUNC_CIPHER_SETTABLE_CTX_PARAMS, reinterpret_cast<Fn>(&settableCtxParams)},
    {0, nullptr},
};

// The names are the default provider's, so fetches by any of them find it.
const OSSL_ALGORITHM kCiphers[] = {
    {"AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6", "provider=orvgcm,fips=no", kGcmFunctions<16>,
     "AES-128-GCM on vector AES"},
    {"AES-256-GCM:id-aes256-GCM:2.16.840.1.101.3.4.1.46", "provider=orvgcm,fips=no", kGcmFunctions<32>,
     "AES-256-GCM on vector AES"},
    {nullptr, nullptr, nullptr, nullptr},
};

// Only cipher fetches are answered; for other operations null says this provider has none. A
// noCache of 0 lets OpenSSL keep the answer.
const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noCache) {
  *noCache = 0;
  return operation == OSSL_OP_CIPHER ? kCiphers : nullptr;
}

void teardown(void*) {}

const OSSL_DISPATCH kProviderFunctions[] = {
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<Fn>(&queryOperation)},
    {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<Fn>(&teardown)},
    {0, nullptr},
};

// The provider context is only a placeholder: the functions here that receive it ignore their
// argument.
int providerInit(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provCtx) {
  *out = kProviderFunctions;
  *provCtx = const_cast<OSSL_DISPATCH*>(kProviderFunctions);
  return 1;
}

// Registers the provider if this machine and configuration suit it, and returns null if not, which
// leaves the caller with OpenSSL's normal choice. The environment variable set to "0" turns it
// off.
const char* registerProvider() {
  const char* env = std::getenv("ORV_TLS_FAST_GCM");
  if (env && std::string_view(env) == "0") return nullptr;
  // The ciphers are declared "fips=no", so they are not offered when FIPS is required by default.
  if (EVP_default_properties_is_fips_enabled(nullptr) == 1) return nullptr;
  IMB_MGR* m = alloc_mb_mgr(0);
  if (!m) return nullptr;
  IMB_ARCH arch = IMB_ARCH_NONE;
  init_mb_mgr_auto(m, &arch);
  const uint64_t need = IMB_FEATURE_VAES | IMB_FEATURE_VPCLMULQDQ;
  // Both vector features must be present, hence the comparison with the full mask; a plain
  // non-zero test would accept either one alone.
  if (imb_get_errno(m) != 0 || arch != IMB_ARCH_AVX512 || (m->features & need) != need) {
    free_mb_mgr(m);
    return nullptr;
  }
  // Must be set before the provider is added, since the cipher functions use it without a check.
  gMgr = m;
  if (OSSL_PROVIDER_add_builtin(nullptr, "orvgcm", &providerInit) != 1) return nullptr;
  // Loading a provider by name would stop OpenSSL from loading the default
  // one on demand; keep that behaviour (retain_fallbacks).
  gProvider = OSSL_PROVIDER_try_load(nullptr, "orvgcm", 1);
  if (!gProvider) return nullptr;
  // The leading "?" makes this a preference, not a demand: algorithms that this provider lacks are
  // still fetched from others.
  return "?provider=orvgcm";
}

}  // namespace

const char* FastGcmPropertyQuery() {
  // The static runs the registration once, even with several threads calling first, and keeps a
  // null result too, so a failed attempt is not repeated.
  static const char* const query = registerProvider();
  return query;
}

}  // namespace orv::netx

#else  // no multi-buffer crypto library in this build

namespace orv::netx {
// Null here means the same as a declined registration in the other build, so callers need no case
// of their own.
const char* FastGcmPropertyQuery() { return nullptr; }
}  // namespace orv::netx

#endif
