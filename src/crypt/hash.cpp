/*
 * Computes SHA-256 digests of files with OpenSSL. SHA256HexForFile opens the path and passes the
 * descriptor to SHA256HexForDescriptor, which does the hashing and leaves closing to its caller.
 * Failures are logged where they occur, so callers need not log them again.
 */
#include "crypt/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "logging/logging.hpp"
#include "misc/file.hpp"

namespace orv::crypt {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Error hashError(const std::string& text) {
  Error err = Error::New(text);
  logging::Errorf("ERROR: Failed to hash file: %s", err);
  return err;
}

}  // namespace

Result<std::string> SHA256HexForFile(const std::string& path) {
  int fd;
  // A signal can interrupt open before it succeeds; that is retried, not reported.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Error err = misc::PathError("open", path, errno);
    logging::Errorf("ERROR: Failed to open file: %s", err);
    return err;
  }
  FdCloser closer{fd};
  return SHA256HexForDescriptor(fd, path);
}

Result<std::string> SHA256HexForDescriptor(int fd, const std::string& name) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return hashError("sha256: cannot initialise digest");
  }
  std::vector<unsigned char> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so `off` tracks the position. It grows by
    // the bytes actually read, which keeps short reads correct. Input that cannot seek, such as a
    // pipe, fails here.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return hashError(misc::PathError("read", name, errno).Text());
    }
    if (n == 0) break;
    off += n;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      return hashError("sha256: digest update failed");
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return hashError("sha256: digest final failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0xa7 becomes "a7".
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

}  // namespace orv::crypt
