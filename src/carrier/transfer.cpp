#include "carrier/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <set>

#include "carrier/beneath.hpp"
#include "carrier/identity.hpp"
#include "carrier/notifier.hpp"
#include "crypt/hash.hpp"
#include "extender/control.hpp"
#include "extender/decode.hpp"
#include "extenderutil/transport.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/mutex.hpp"
#include "misc/strings.hpp"
#include "netx/url.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "secsh/marshal.hpp"

namespace orv::carrier {

namespace proto = extender_protocol;

namespace {

// Goes into each record sent from here, and an upload part that carries another version ends its
// upload.
constexpr uint32_t kVersion = 102;

// The file-transfer root as it is compared with paths: cleaned; empty when
// file transfer is off.
std::string rootOf(const TransferContext& c) { return c.root.empty() ? std::string() : misc::CleanPath(c.root); }

// A name beneath the root: the session's directory, then the rest.
struct Confined {
  std::string full;     // root/session/rest, cleaned
  std::string session;  // the first step
  std::string rest;     // the steps after it ("name" or "sub/name")
};

// Where `path` (absolute, cleaned) lies beneath `root`: refused when outside,
// directly in the root, or in a directory that is no container session's.
Result<Confined> confine(const std::string& root, const std::string& path) {
  // With root "/dl" and S a valid session ID, "/dl/S/sub/a.txt" gives session "S" and rest
  // "sub/a.txt". "/dl/a.txt" has no slash left after the root and is refused.
  auto rel = RelativeInside(root, path);
  if (!rel) return rel.error();
  const size_t slash = rel->find('/');
  if (slash == std::string::npos) return Errorf("%s: not in a session directory", path);
  Confined c;
  c.full = misc::CleanPath(path);
  c.session = rel->substr(0, slash);
  c.rest = rel->substr(slash + 1);
  // The ID is checked before anything is opened, so a directory that merely lies beneath the root
  // is not enough. Callers may use session and rest only from a result without an error.
  if (Error e = ValidateContainerSessionID(c.session)) return Errorf("%s: %v", path, e);
  return c;
}

// The target path of a name the server gives, as the server's names are
// read: joined to the root, cleaned, then made a safe file name.
std::string targetPath(const std::string& root, const std::string& name) {
  // A name with ".." steps can clean to a path outside the root, so the result is only a
  // candidate: pass it to confine() before touching the disk. Uploads and deletes both build their
  // paths here, so one name means the same file to both.
  return misc::SanitizeFileName(misc::CleanPath(root + "/" + name));
}

std::string transferURL(const TransferContext& c, const char* kind, const std::string& id, const std::string& sub) {
  return c.control->Limits().BaseURL + "/" + kind + "/" + netx::PathEscape(id) + "/" + netx::PathEscape(sub);
}

// Opens the transfer WebSocket (with the client's TLS settings and cookie).
awaitable<Result<std::unique_ptr<extenderutil::ExtenderTransport>>> openTransfer(const TransferContext& c,
                                                                                 std::string id, std::string url) {
  logging::Infof("Connection[%s]: connect to server %s", id, url);
  logging::Debugf("Connection[control]: Connecting to %s", url);
  auto t = co_await c.control->DialServer(std::move(url));
  if (!t) co_return t.error();
  // a server that stops reading holds a write no longer than it may be idle
  co_await (*t)->SetWriteTimeout(kTransferIdleLimit);
  co_return std::move(*t);
}

// Uploads in progress, by target path: two uploads of one file never
// interleave their parts; the second is refused.
misc::Mutex uploadsMu;
std::set<std::string> uploadsInProgress GUARDED_BY(uploadsMu);

struct UploadClaim {
  std::string path;
  ~UploadClaim() {
    if (path.empty()) return;
    misc::MutexLock lk(uploadsMu);
    uploadsInProgress.erase(path);
  }
};

bool claimUpload(UploadClaim& claim, const std::string& path) {
  misc::MutexLock lk(uploadsMu);
  if (!uploadsInProgress.insert(path).second) return false;
  claim.path = path;
  return true;
}

// One generator per thread, so pool threads need no lock. The result is 16 digits, padded with
// zeros: the value 255 gives "00000000000000ff".
std::string randomHex() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return Sprintf("%016x", rng());
}

// The file an upload writes: a new file of its own in the target's
// directory, named so that the watcher ignores it, renamed onto the target
// when complete.
struct UploadFile {
  Fd dir;            // the target's directory
  Fd file;           // the new file
  std::string temp;  // its name in `dir`
  std::string base;  // the target's name in `dir`
  std::string full;  // the target's full path
  int64_t written = 0;
  bool placed = false;

  // The body runs before the members are destroyed, so `dir` is still open for unlinkat. `file` is
  // tested because `temp` is set before the file is created: after a failed creation there is
  // nothing of this upload's to remove.
  ~UploadFile() {
    if (file && !placed) ::unlinkat(dir.Get(), temp.c_str(), 0);
  }
};

// Opens (creating the session's directory when missing) the target's
// directory and a new file in it. Blocking.
Result<std::unique_ptr<UploadFile>> openUploadFile(const std::string& root, const HostIDs& ids, const Confined& t) {
  auto rootFd = OpenDirectory(root);
  if (!rootFd) return rootFd.error();
  auto sess = OpenDirBeneath(rootFd->Get(), t.session);
  if (!sess) {
    struct stat st {};
    // only the target's own directory is created, and only when it is the
    // session's directory (one level)
    if (t.rest.find('/') == std::string::npos &&
        ::fstatat(rootFd->Get(), t.session.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      const std::string dir = root + "/" + t.session;
      logging::Debugf("Directory missing, creating %s", dir);
      if (::mkdirat(rootFd->Get(), t.session.c_str(), 0770) != 0) {
        logging::Errorf("%s", misc::PathError("mkdir", dir, errno));
      }
      sess = OpenDirBeneath(rootFd->Get(), t.session);
      if (sess) {
        auto owner = ResolveUserAndGroupIDs(ids);
        if (!owner) {
          logging::Errorf("%s", owner.error());
        } else if (::fchownat(sess->Get(), "", owner->first, owner->second, AT_EMPTY_PATH) != 0) {
          logging::Errorf("%s", misc::PathError("chown", dir, errno));
        }
      }
    }
    if (!sess) return sess.error();
  }
  auto up = std::make_unique<UploadFile>();
  const size_t slash = t.rest.rfind('/');
  up->base = slash == std::string::npos ? t.rest : t.rest.substr(slash + 1);
  if (slash == std::string::npos) {
    up->dir = std::move(*sess);
  } else {
    auto dir = OpenDirBeneath(sess->Get(), t.rest.substr(0, slash));
    if (!dir) return dir.error();
    up->dir = std::move(*dir);
  }
  up->full = t.full;
  up->temp = ".orv-upload-" + randomHex() + ".part";
  auto f = CreateNewFile(up->dir.Get(), up->temp, 0664);
  if (!f) return f.error();
  up->file = std::move(*f);
  return up;
}

// `written` grows only after a complete write. After a failed one it no longer tells the file's
// length, which is why the caller then marks the upload as broken.
Error writeAt(UploadFile& up, std::string_view data) {
  Error e = misc::WriteAll(up.file.Get(), data);
  if (!e) up.written += static_cast<int64_t>(data.size());
  return e;
}

Error truncateUpload(UploadFile& up) {
  // Both calls are needed: ftruncate leaves the file position where it was, and a write from there
  // would fill the start of the file with a gap of zero bytes.
  if (::ftruncate(up.file.Get(), 0) != 0 || ::lseek(up.file.Get(), 0, SEEK_SET) != 0) {
    return misc::PathError("truncate", up.full, errno);
  }
  up.written = 0;
  return Error();
}

// Puts the complete file in place of the target (a planted link or FIFO of
// that name is replaced, never followed) and returns its status.
Result<struct stat> placeUpload(UploadFile& up) {
  // marked as the server's before it shows under its name, so that a watcher
  // never takes it for the browser's however late the mark gets its stamp
  GetNotifier().TouchClientFile(up.full, true);
  if (::renameat(up.dir.Get(), up.temp.c_str(), up.dir.Get(), up.base.c_str()) != 0) {
    // errno is saved first, since Forget may change it before the error text is made. Forget takes
    // back the mark set above, because no file of ours appeared under that name.
    const int err = errno;
    GetNotifier().Forget(up.full);
    return misc::PathError("rename", up.full, err);
  }
  up.placed = true;
  struct stat st {};
  // Asks the descriptor, which still refers to the uploaded file after the rename, so the status
  // is right even if the name has been replaced in the meantime.
  if (::fstat(up.file.Get(), &st) != 0) return misc::PathError("stat", up.full, errno);
  return st;
}

// (`t`: a transfer's transport, or the control session)
template <class Writer, class R>
awaitable<Error> writeRecord(Writer& t, uint8_t type, const R& rec, const char* encodeMsg, const char* sendMsg) {
  auto enc = secsh::Marshal(rec);
  if (!enc) co_return Errorf(encodeMsg, enc.error());
  // (each write is bounded by its transport's write timeout: the control
  // connection's, or a transfer connection's idle limit)
  if (Error e = co_await t.WriteControlMessage(type, enc->View())) co_return Errorf(sendMsg, e);
  co_return Error();
}

// The next message of an upload, within the idle limit.
awaitable<extenderutil::ControlMessage> readPart(extenderutil::ExtenderTransport& t) {
  // The deadline is set anew for each message, so it limits the silence between two parts and not
  // the length of the whole upload.
  co_await t.SetReadDeadline(platform::Mono() + kTransferIdleLimit);
  auto m = co_await t.ReadControlMessage();
  co_return m;
}

}  // namespace

awaitable<Error> SendCarrierFileDownloadRequest(TransferContext c, std::string id, std::string filename, int64_t size,
                                                std::string hash, std::string errorText) {
  logging::Debugf("File download request. Filename: %s", filename);
  proto::CarrierFileDownloadRequest r;
  r.Version = kVersion;
  r.ID = std::move(id);
  r.Filename = std::move(filename);
  r.Filesize = size;
  r.Hash = std::move(hash);
  r.ErrorMsg = std::move(errorText);
  co_return co_await writeRecord(*c.control, proto::MSG_CARRIER_FILE_DOWNLOAD_REQUEST, r,
                                 "Failed to encode file downloaded message: %v",
                                 "Failed to send file downloaded message: %s");
}

awaitable<Error> SendCarrierGenericError(TransferContext c, std::string text) {
  logging::Debugf("sendCarrierGenericError: %s", text);
  proto::CarrierGenericError r;
  r.Version = kVersion;
  r.ErrorMsg = std::move(text);
  co_return co_await writeRecord(*c.control, proto::MSG_CARRIER_GENERIC_ERROR, r,
                                 "Failed to encode Carrier error message: %v",
                                 "Failed to send Carrier error message: %s");
}

// ---------------------------------------------------------------- upload

awaitable<void> ProcessCarrierFileUploadRequest(TransferContext c, UploadRequest req) {
  logging::Debugf("processCarrierFileUploadRequest filename %s", req.Filename);
  logging::Debugf("Got file transfer id: %s", req.UploadID);
  const std::string root = rootOf(c);
  if (root.empty()) {
    logging::Infof("Carrier file transfer is disabled");
    (void)co_await SendCarrierGenericError(c, "Carrier file transfer is disabled");
    co_return;
  }
  auto opened = co_await openTransfer(c, req.ID, transferURL(c, "fileupload", req.ID, req.UploadID));
  if (!opened) {
    logging::Errorf("Failed to process Carrier upload request: %s", opened.error());
    (void)co_await SendCarrierGenericError(
        c, Sprintf("Could not open file upload connection to Orvane. %s", opened.error()));
    co_return;
  }
  std::shared_ptr<extenderutil::ExtenderTransport> ws = std::move(*opened);
  logging::Debugf("Got transport!");
  logging::Debugf("Sending upload response");
  const auto& p = c.control->Limits();
  proto::CarrierFileUploadResponse resp;
  resp.Version = kVersion;
  resp.ID = req.ID;
  resp.UploadID = req.UploadID;
  resp.ClientID = p.ClientID;
  resp.ClientSecret = p.ClientSecret;
  resp.MaxBufferSize = p.MaxBufferSize;
  resp.MaxFileSize = p.MaxFileSize;
  resp.TriggerDelay = p.TriggerDelay;
  // the upload response's type (12) has no name of its own
  if (Error e = co_await writeRecord(*ws, 12, resp, "Failed to encode upload response: %v",
                                     "Failed to send file upload response: %v")) {
    logging::Errorf("%s", e);
    (void)co_await ws->Close();  // ending: a failed close changes nothing
    co_return;
  }
  logging::Infof("OK, receive file and save to Carrier container");
  const platform::Deadline start = platform::Mono();

  UploadClaim claim;
  std::shared_ptr<UploadFile> up;  // from the first part that names the target
  std::string target;              // the target's full path
  bool broken = false;             // the file cannot be completed (a write failed)
  for (;;) {
    auto msg = co_await readPart(*ws);
    if (msg.err) {
      logging::Errorf("Failed to receive file upload request: %v", msg.err);
      break;
    }
    if (msg.type != proto::MSG_CARRIER_FILE_UPLOAD) {
      logging::Errorf("Received unexpected message %s while waiting for file transfer request",
                      proto::MessageName(msg.type));
      break;
    }
    proto::CarrierFileUpload part;
    if (Error e = secsh::Unmarshal(msg.payload, part)) {
      logging::Errorf("Failed to decode file upload request: %v", e);
      break;
    }
    if (part.Version != kVersion) {
      logging::Errorf("Failed to decode file upload request: unsupported protocol version %d", part.Version);
      break;
    }
    logging::Debugf("Transfer %s, filename: %s, request # %d", req.ID, part.Filename, part.PartNumber);
    const std::string path = targetPath(root, part.Filename);
    logging::Debugf("Saving file to Carrier: %s", path);
    if (target.empty()) {
      auto t = confine(root, path);
      if (!t) {
        logging::Errorf("Refused file path %s: %v", path, t.error());
        break;
      }
      if (!claimUpload(claim, t->full)) {
        logging::Errorf("Upload %s refused: another upload of %s is in progress", req.UploadID, t->full);
        (void)co_await SendCarrierGenericError(
            c, Sprintf("Upload of %s refused: another upload of the same file is in progress", part.Filename));
        break;
      }
      target = t->full;
      auto made = co_await platform::RunBlocking([root, ids = c.ids, t = *t] { return openUploadFile(root, ids, t); });
      if (!made) {
        logging::Errorf("Refused file path %s: %v", path, made.error());
        break;
      }
      up = std::move(*made);
    } else if (misc::CleanPath(path) != target) {
      logging::Errorf("Upload %s ended: part %d names %s, not %s", req.UploadID, part.PartNumber, path, target);
      break;
    }

    // saving one part
    if (!part.ErrorMsg.empty()) {
      logging::Errorf("Download failed: %s", part.ErrorMsg);
      // a last part that reports a failure leaves no half file behind
      if (part.LastMessage) break;
      continue;
    }
    const double secs = std::max(1e-3, std::chrono::duration<double>(platform::Mono() - start).count());
    const double bytes = (static_cast<double>(part.PartNumber) - 1) * static_cast<double>(p.MaxBufferSize) +
                         static_cast<double>(part.Data.size());
    const int64_t rate = std::llround(bytes / secs / 1024.0);
    Error wrote;
    if (part.PartNumber == 1) {
      logging::Debugf("New file %s (%v bytes). Max filesize: %d (avg %d kB/s)", part.Filename, part.Data.size(),
                      part.Filesize, rate);
    } else if (!part.Data.empty()) {
      logging::Debugf("Part %d/%d (%v bytes). Max filesize: %d. (avg %d kB/s)", part.PartNumber, part.TotalParts,
                      part.Data.size(), part.Filesize, rate);
    }
    const bool restart = part.PartNumber == 1;
    const int64_t after = (restart ? 0 : up->written) + static_cast<int64_t>(part.Data.size());
    if (after > p.MaxFileSize) {
      logging::Errorf("Upload %s ended: %s is larger than the maximum file size of %d bytes", req.UploadID, target,
                      p.MaxFileSize);
      break;
    }
    if (restart || !part.Data.empty()) {
      wrote = co_await platform::RunBlocking([up, restart, &part] {
        if (restart) {
          if (Error e = truncateUpload(*up)) return e;
        }
        return writeAt(*up, part.Data.View());
      });
      if (wrote) {
        logging::Errorf("%s", wrote);
        broken = true;
      }
    }
    if (!part.LastMessage) continue;

    // the last part: hash for every upload, whatever its number of parts
    logging::Infof("All parts received. Finishing file transfer.");
    if (broken) {
      logging::Errorf("Upload %s ended: %s could not be written completely", req.UploadID, target);
      break;
    }
    auto done = co_await platform::RunBlocking([up] {
      struct Out {
        Result<std::string> hash;
        Result<struct stat> st;
      };
      Out o{crypt::SHA256HexForDescriptor(up->file.Get(), up->full), Error::New("not placed")};
      o.st = placeUpload(*up);
      return o;
    });
    std::string hash;
    if (!done.hash) {
      logging::Errorf("Could not calculate hash for file %s: %s", target, done.hash.error());
    } else {
      hash = *done.hash;
    }
    logging::Debugf("File hash: %s", hash);
    if (!done.st) {
      logging::Errorf("%s", done.st.error());
    } else {
      GetNotifier().TouchClientFile(target, true, StampOf(*done.st));
    }
    if (hash != req.Hash) logging::Errorf("File hash does not match! %s != %s", hash, req.Hash);
    logging::Debugf("Last message, closing connection");
    logging::Infof("Upload %s finished.", req.ID);
    break;
  }
  // an upload that did not finish leaves nothing behind (UploadFile removes
  // its file); the file operations end on the blocking pool
  if (up) co_await platform::RunBlocking([up = std::move(up)]() mutable { up.reset(); });
  (void)co_await ws->Close();  // ending: a failed close changes nothing
}

// ---------------------------------------------------------------- download

namespace {

awaitable<Error> sendFileToOrvane(extenderutil::ExtenderTransport& ws, const extender::ControlLimits& lim,
                                  uint32_t part, uint32_t total, std::string errorText, bool last,
                                  const std::string& name, int64_t size, std::string_view data) {
  proto::CarrierFileDownload d;
  d.Version = kVersion;
  d.ClientID = lim.ClientID;
  d.ClientSecret = lim.ClientSecret;
  d.PartNumber = part;
  d.TotalParts = total;
  d.LastMessage = last;
  d.Filesize = size;
  d.ErrorMsg = std::move(errorText);
  d.Filename = name;
  d.Data = secsh::Bytes::From(data);
  logging::HalcorTrace(3, "Sending file to Orvane, part #: %d/%d", part, total);
  co_return co_await writeRecord(ws, proto::MSG_CARRIER_FILE_DOWNLOAD, d, "Failed to encode download data: %v",
                                 "Failed to send download data: %v");
}

// Result of one blocking read. When `err` is set, `data` may still hold the bytes read before the
// failure; the caller does not send them.
struct Piece {
  std::string data;
  Error err;
};

}  // namespace

awaitable<void> ProcessCarrierFileDownloadResponse(TransferContext c, std::string id, std::string filename,
                                                   std::string downloadID) {
  logging::Debugf("processCarrierFileDownloadResponse filename %s", filename);
  logging::Debugf("Got file transfer id: %s", downloadID);
  auto opened = co_await openTransfer(c, id, transferURL(c, "filedownload", id, downloadID));
  if (!opened) {
    logging::Errorf("Failed to process Carrier download response: %s", opened.error());
    co_return;
  }
  std::shared_ptr<extenderutil::ExtenderTransport> ws = std::move(*opened);
  logging::Debugf("Got transport!");

  const std::string root = rootOf(c);
  const int64_t maxBuf = std::max<int64_t>(1, c.control->Limits().MaxBufferSize);
  const int64_t maxFile = c.control->Limits().MaxFileSize;
  // the file, opened beneath the root from a checked descriptor
  auto file = co_await platform::RunBlocking([root, filename]() -> Result<std::pair<std::shared_ptr<Fd>, int64_t>> {
    if (root.empty()) return Error::New("file transfer is disabled");
    auto t = confine(root, misc::CleanPath(filename));
    if (!t) return t.error();
    auto rootFd = OpenDirectory(root);
    if (!rootFd) return rootFd.error();
    struct stat st {};
    auto fd = OpenRegularFileBeneath(rootFd->Get(), t->session + "/" + t->rest, &st);
    if (!fd) return fd.error();
    return std::make_pair(std::make_shared<Fd>(std::move(*fd)), static_cast<int64_t>(st.st_size));
  });
  if (!file) {
    logging::Errorf("Error opening file %s", filename);
    logging::Debugf("%s", file.error());
    (void)co_await ws->Close();  // ending: a failed close changes nothing
    co_return;
  }
  auto [fd, size] = std::move(*file);
  if (size < 0) {
    logging::Errorf("Invalid file %s size %d", filename, size);
    (void)co_await ws->Close();  // ending: a failed close changes nothing
    co_return;
  }
  if (TooLarge(size, maxFile)) {
    logging::Errorf("Too large file %d. maximum allowed: %d", size, maxFile);
    (void)co_await ws->Close();  // ending: a failed close changes nothing
    co_return;
  }
  const uint32_t total = static_cast<uint32_t>(size / maxBuf + 1);
  uint32_t partNo = 1;
  int64_t offset = 0;
  for (;;) {
    // one piece of at most a part, never beyond the size checked above
    const int64_t want = std::min(maxBuf, size - offset);
    Piece piece = co_await platform::RunBlocking([fd, want, offset, &filename]() {
      Piece out;
      out.data.resize(static_cast<size_t>(want));
      size_t got = 0;
      while (got < out.data.size()) {
        const ssize_t n = ::pread(fd->Get(), out.data.data() + got, out.data.size() - got,
                                  static_cast<off_t>(offset + static_cast<int64_t>(got)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          out.err = misc::PathError("read", filename, errno);
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      out.data.resize(got);
      return out;
    });
    const int64_t n = static_cast<int64_t>(piece.data.size());
    const bool eof = !piece.err && n == 0;
    if (n == size) logging::Infof("Bytes read: %d", n);
    const bool last = (!piece.err && n == size) || eof;
    if (piece.err) {
      logging::Errorf("Failed to read file: %s", piece.err);
      if (Error e = co_await sendFileToOrvane(*ws, c.control->Limits(), partNo, total, piece.err.Text(), true, filename,
                                              size, {})) {
        logging::Errorf("Error sending file: %s", e);
      }
      break;
    }
    if (n > 0 || last) {
      if (Error e = co_await sendFileToOrvane(*ws, c.control->Limits(), partNo, total, "", last, filename, size,
                                              piece.data)) {
        // the transfer connection is gone: no later part can arrive
        logging::Errorf("Error sending file: %s", e);
        break;
      }
      ++partNo;
      offset += n;
    } else {
      logging::Errorf("Empty buffer");
    }
    if (last) break;
  }
  logging::Infof("Download %s finished.", id);
  co_await platform::RunBlocking([fd = std::move(fd)]() mutable { fd.reset(); });
  (void)co_await ws->Close();  // ending: a failed close changes nothing
}

// ---------------------------------------------------------------- delete

awaitable<void> ProcessCarrierFileDeleteRequest(TransferContext c, std::string filename) {
  logging::Debugf("processCarrierFileDeleteRequest filename %s", filename);
  const std::string root = rootOf(c);
  if (root.empty()) {
    logging::Infof("Carrier file transfer is disabled");
    co_return;
  }
  const std::string path = targetPath(root, filename);
  logging::Debugf("Deleting file in Carrier: %s", path);
  auto t = confine(root, path);
  if (!t) {
    logging::Errorf("Refused file path %s: %v", path, t.error());
    co_return;
  }
  Error removed = co_await platform::RunBlocking([root, t = *t] {
    auto rootFd = OpenDirectory(root);
    if (!rootFd) return rootFd.error();
    return RemoveRegularFileBeneath(rootFd->Get(), t.session + "/" + t.rest);
  });
  if (removed) {
    logging::Debugf("%s", removed);
    co_return;
  }
  GetNotifier().Forget(t->full);
}

// ---------------------------------------------------------------- dispatch

void DispatchFileUploadRequest(TransferContext c, std::string payload, std::shared_ptr<void> slot) {
  proto::CarrierFileUploadRequest r;
  if (!extender::DecodeChecked(
          payload, r, "Connection[control]: failed to decode file upload response message: %v",
          "Connection[control]: failed to decode file upload response message: unsupported protocol "
          "version %d")) {
    return;
  }
  UploadRequest req{r.ID, r.Filename, r.Hash, r.UploadID, r.Filesize};
  asio::co_spawn(
      platform::IoExecutor(),
      [c = std::move(c), req = std::move(req), slot = std::move(slot)]() mutable {
        return ProcessCarrierFileUploadRequest(std::move(c), std::move(req));
      },
      orv::detached);
}

void DispatchFileDownloadResponse(TransferContext c, std::string payload, std::shared_ptr<void> slot) {
  proto::CarrierFileDownloadResponse r;
  if (!extender::DecodeChecked(
          payload, r, "Connection[control]: failed to decode file download response message: %v",
          "Connection[control]: failed to decode file download response message: unsupported protocol "
          "version %d")) {
    return;
  }
  asio::co_spawn(
      platform::IoExecutor(),
      [c = std::move(c), r = std::move(r), slot = std::move(slot)]() mutable {
        return ProcessCarrierFileDownloadResponse(std::move(c), std::move(r.ID), std::move(r.Filename),
                                                  std::move(r.DownloadID));
      },
      orv::detached);
}

void DispatchFileDeleteRequest(TransferContext c, std::string payload, std::shared_ptr<void> slot) {
  proto::CarrierFileDeleteRequest r;
  if (!extender::DecodeChecked(
          payload, r, "Connection[control]: failed to decode file delete request message: %v",
          "Connection[control]: failed to decode file delete request message: unsupported protocol "
          "version %d")) {
    return;
  }
  asio::co_spawn(
      platform::IoExecutor(),
      [c = std::move(c), name = std::move(r.Filename), slot = std::move(slot)]() mutable {
        return ProcessCarrierFileDeleteRequest(std::move(c), std::move(name));
      },
      orv::detached);
}

}  // namespace orv::carrier
