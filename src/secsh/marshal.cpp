/*
 * Implements the out-of-line parts of the record codec: big integers over OpenSSL, full reads from
 * a stream, and the length-prefixed writers. BigInt keeps zero as a null pointer, so its methods
 * test for that before calling OpenSSL. Allocation failures mostly surface as std::bad_alloc,
 * while stream and length problems come back as Error values.
 */
#include "secsh/marshal.hpp"

#include <new>

#include <openssl/bn.h>

namespace orv::secsh {

// ---------------------------------------------------------------------------
// BigInt

void BigInt::Free::operator()(BIGNUM* bn) const noexcept { BN_free(bn); }

namespace {

BIGNUM* mustNewBN() {
  BIGNUM* bn = BN_new();
  if (bn == nullptr) throw std::bad_alloc();
  return bn;
}

}  // namespace

BigInt::BigInt(uint64_t v) {
  if (v == 0) return;
  bn_.reset(mustNewBN());
  uint8_t b[8];
  detail::PutBE(b, v, 8);
  if (BN_bin2bn(b, 8, bn_.get()) == nullptr) throw std::bad_alloc();
}

BigInt BigInt::FromBytes(std::span<const uint8_t> magnitude) {
  BigInt n;
  // Leading zeros are skipped so that an empty or all-zero input ends up as the null form of zero;
  // 00 00 01 00 skips two bytes and gives 256.
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  if (skip == magnitude.size()) return n;
  n.bn_.reset(mustNewBN());
  if (BN_bin2bn(magnitude.data() + skip, static_cast<int>(magnitude.size() - skip), n.bn_.get()) == nullptr) {
    throw std::bad_alloc();
  }
  return n;
}

BigInt BigInt::FromBN(const BIGNUM* bn) {
  BigInt n;
  if (bn == nullptr || BN_is_zero(bn)) return n;
  n.bn_.reset(BN_dup(bn));
  if (!n.bn_) throw std::bad_alloc();
  // Clears the sign, so -5 is stored as 5 and the non-negative invariant holds.
  BN_set_negative(n.bn_.get(), 0);
  return n;
}

BigInt::BigInt(const BigInt& o) {
  if (o.bn_) {
    bn_.reset(BN_dup(o.bn_.get()));
    if (!bn_) throw std::bad_alloc();
  }
}

BigInt& BigInt::operator=(const BigInt& o) {
  // Copies into a temporary and then moves it in, so a failed allocation leaves the target
  // unchanged.
  if (this != &o) *this = BigInt(o);
  return *this;
}

bool BigInt::IsZero() const noexcept { return !bn_ || BN_is_zero(bn_.get()); }

size_t BigInt::ByteLen() const noexcept { return bn_ ? static_cast<size_t>(BN_num_bytes(bn_.get())) : 0; }

bool BigInt::TopBitSet() const noexcept {
  // Zero has 0 bits, and 0 % 8 == 0 would wrongly count as a set top bit. Otherwise 128 (8 bits)
  // gives true, while 127 (7 bits) and 256 (9 bits) give false.
  if (IsZero()) return false;
  return BN_num_bits(bn_.get()) % 8 == 0;
}

void BigInt::WriteMagnitude(uint8_t* dst) const noexcept {
  if (bn_) BN_bn2bin(bn_.get(), dst);
}

// Unlike the copy constructor this doesn't throw: the result is null if OpenSSL cannot allocate.
BIGNUM* BigInt::NewBN() const { return bn_ ? BN_dup(bn_.get()) : BN_new(); }

std::string BigInt::String() const {
  if (IsZero()) return "0";
  char* s = BN_bn2dec(bn_.get());
  if (s == nullptr) throw std::bad_alloc();
  std::string out(s);
  // The digits were allocated by OpenSSL and must be released with its own free function.
  OPENSSL_free(s);
  return out;
}

bool operator==(const BigInt& a, const BigInt& b) noexcept {
  // Handled first because either side may hold no BIGNUM to pass to BN_cmp.
  if (a.IsZero() || b.IsZero()) return a.IsZero() == b.IsZero();
  return BN_cmp(a.bn_.get(), b.bn_.get()) == 0;
}

// ---------------------------------------------------------------------------
// Streams

Result<size_t> BytesReader::Read(std::span<uint8_t> dst) {
  const size_t left = data_.size() - pos_;
  // The end is reported even for an empty dst; before the end, an empty dst yields 0.
  if (left == 0) return ErrEOF();
  const size_t n = std::min(left, dst.size());
  if (n != 0) std::memcpy(dst.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Error detail::StreamSource::ReadFull(uint8_t* dst, size_t n) {
  size_t got = 0;
  int idle = 0;
  while (got < n) {
    Result<size_t> r = r_.Read({dst + got, n - got});
    if (!r) {
      Error err = r.error();
      // A clean end is reported only if nothing was read; after 2 of 4 bytes it becomes
      // ErrUnexpectedEOF.
      if (err == ErrEOF() && got != 0) return ErrUnexpectedEOF();
      return err;
    }
    const size_t k = *r;
    // Checked before got is advanced, since an oversized count would make n - got wrap around.
    if (k > n - got) return Errorf("secsh: reader returned %d bytes for %d asked", k, n - got);
    if (k == 0) {
      // Only consecutive empty reads count: the hundredth in a row gives up, and any progress
      // resets the counter.
      if (++idle >= 100) return ErrNoProgress();
      continue;
    }
    idle = 0;
    got += k;
    // Advances even if a later read fails, which lets the decoder tell whether a field had been
    // started.
    pos_ += k;
  }
  return {};
}

namespace {

Result<uint64_t> readNumber(Reader& r, std::span<uint8_t> buf) {
  switch (buf.size()) {
    case 1:
    case 2:
    case 4:
    case 8: break;
    default: return Errorf("secsh: cannot read a number of %d bytes", buf.size());
  }
  detail::StreamSource src(r);
  if (Error err = src.ReadFull(buf.data(), buf.size())) return err;
  return detail::GetBE(buf.data(), buf.size());
}

}  // namespace

Result<uint64_t> ReadUint(Reader& r, std::span<uint8_t> buf) { return readNumber(r, buf); }

Result<int64_t> ReadInt(Reader& r, std::span<uint8_t> buf) {
  Result<uint64_t> u = readNumber(r, buf);
  if (!u) return u.error();
  // A one-byte FF yields 255, while eight FF bytes yield -1.
  return static_cast<int64_t>(*u);
}

Error EncodeData(Writer& w, std::span<const uint8_t> data) {
  // Checked before anything is written, so an oversized block leaves the writer untouched.
  if (data.size() > std::numeric_limits<uint32_t>::max()) return detail::ErrTooLong(data.size());
  uint8_t len[4];
  detail::PutBE(len, data.size(), 4);
  if (Error err = w.Write(len)) return err;
  if (data.empty()) return {};
  return w.Write(data);
}

Error EncodeBigInt(Writer& w, const BigInt& n) {
  const size_t len = n.ByteLen();
  // An extra zero byte keeps the number from reading as negative: 128 is sent as length 2 and the
  // bytes 00 80.
  const size_t pad = n.TopBitSet() ? 1 : 0;
  Bytes b(len + pad);
  n.WriteMagnitude(b.data() + pad);
  return EncodeData(w, b);
}

// ---------------------------------------------------------------------------
// Errors

Error detail::ErrTruncated() { return Errorf("Truncated input"); }

Error detail::ErrNilReference() { return Errorf("Marshal: nil reference"); }

Error detail::ErrTooLong(uint64_t length) { return Errorf("Marshal: length %d does not fit in 32 bits", length); }

Error detail::ErrNoProgress() { return Errorf("secsh: reader returned no data and no error"); }

}  // namespace orv::secsh
