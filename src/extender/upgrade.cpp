// Remote upgrade: an RPM package sent in parts over the control connection,
// checked and unpacked for the installation step; the agent then exits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>

#include "crypt/hash.hpp"
#include "extender/client.hpp"
#include "extender/upgrade.hpp"
#include "extender_protocol/extender_protocol.hpp"
#include "logging/logging.hpp"
#include "metrics/agent.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "misc/stats.hpp"
#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "rpm/extract.hpp"
#include "secsh/marshal.hpp"

namespace orv::extender {

namespace proto = extender_protocol;

namespace {

std::atomic<bool> upgradeInProgress{false};
std::string incomingDirPath(rpm::kIncomingDir);
void (*exitHook)(int) = [](int code) {
  (void)logging::Flush();
  std::_Exit(code);
};

}  // namespace

void SetUpgradeIncomingDirForTesting(std::string dir) { incomingDirPath = std::move(dir); }
void SetExitHookForTesting(void (*hook)(int)) { exitHook = hook; }
bool UpgradeInProgress() { return upgradeInProgress.load(); }

Error appendFileToUpgradeDir(const std::string& path, const proto::UpgradeFileUpload& part,
                             const std::string& expectedHash, platform::Deadline start, int64_t maxBufferSize) {
  if (!part.ErrorMsg.empty()) {
    logging::Errorf("Upload failed: %s", part.ErrorMsg);
    return Error::New(part.ErrorMsg);
  }
  const double secs = std::max(1e-3, std::chrono::duration<double>(platform::Mono() - start).count());
  const double bytes = static_cast<double>(static_cast<int64_t>(part.PartNumber) - 1) *
                           static_cast<double>(maxBufferSize) +
                       static_cast<double>(part.Data.size());
  const int64_t rate = static_cast<int64_t>(std::llround(bytes / secs / 1024.0));

  if (part.PartNumber == 1) {
    logging::Debugf("New file %s (%v bytes). Filesize: %d (avg %d kB/s)", part.Filename, part.Data.size(),
                    part.Filesize, rate);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) {
      Error e = misc::PathError("open", path, errno);
      logging::Errorf(e);
      logging::Errorf("Upgrade failed, ignoring further upload messages");
      return e;
    }
    ::fchmod(fd, 0664);
    Error e = misc::WriteAll(fd, part.Data.View());
    ::close(fd);
    if (e) {
      logging::Errorf(e);
      logging::Errorf("Upgrade failed, ignoring further upload messages");
      return e;
    }
  } else if (!part.Data.empty()) {
    logging::Debugf("Part %d/%d (%v bytes). Filesize: %d. (avg %d kB/s)", part.PartNumber, part.TotalParts,
                    part.Data.size(), part.Filesize, rate);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0664);
    if (fd < 0) {
      Error e = misc::PathError("open", path, errno);
      logging::Errorf(e);
      return e;
    }
    Error e = misc::WriteAll(fd, part.Data.View());
    ::close(fd);
    if (e) {
      logging::Errorf(e);
      logging::Errorf("Upgrade failed");
      return e;
    }
  }
  if (part.LastMessage) {
    // The hash is compared for every upload, a single-part one included, so
    // that a corrupted file never reaches the package checks.
    logging::Infof("All parts received. Finishing file transfer.");
    auto hash = crypt::SHA256HexForFile(path);
    if (!hash) {
      Error e = Errorf("Could not calculate hash for file %s: %s. Upgrade failed.", path, hash.error());
      logging::Errorf(e);
      return e;
    }
    logging::Debugf("File hash: %s", *hash);
    if (*hash != expectedHash) {
      Error e = Errorf("Corrupted file, hash %s != %s", *hash, expectedHash);
      logging::Errorf(e);
      return e;
    }
  }
  logging::Debugf("Done");
  return Error();
}

namespace {

// Sends the type-18 answer; false when that failed (already reported).
awaitable<bool> sendUploadResponse(Client& c, const proto::UpgradeUploadRequest& req, const Error& refusal) {
  logging::Debugf("Sending upload response");
  proto::UpgradeUploadResponse resp;
  resp.Filename = req.Filename;
  resp.UploadID = req.UploadID;
  resp.ErrorMsg = refusal ? refusal.Text() : "";
  auto enc = secsh::Marshal(resp);
  if (!enc) {
    logging::Errorf("Failed to encode upgrade upload response: %v", enc.error());
    // a failed send is logged by the sender
    (void)co_await c.StatusAborted("Failed to encode upload response. Upgrade aborted.");
    co_return false;
  }
  if (Error e = co_await c.Transport().WriteControlMessage(proto::MSG_UPGRADE_UPLOAD_RESPONSE, enc->View())) {
    logging::Errorf("Failed to send file upload response: %v", e);
    // a failed send is logged by the sender
    (void)co_await c.StatusAborted("Failed to send upload response. Upgrade aborted.");
    co_return false;
  }
  co_return true;
}

// The next control message, or nothing once `deadline` has passed. The
// deadline does not cancel the read itself: cancelling a WebSocket read
// closes the connection, and the abort still has to be reported on it. A
// read overtaken by the deadline stays pending until the connection closes
// (it keeps the client alive until then).
awaitable<std::optional<extenderutil::ControlMessage>> readBefore(std::shared_ptr<Client> c,
                                                                  platform::Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, extenderutil::ControlMessage)>;
  // The race of the read against the deadline runs on a strand: the caller's
  // executor may be run by several threads, and the operators that combine
  // awaitables are not safe there without one.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto ch = std::make_shared<Channel>(strand, 1);
  asio::co_spawn(
      strand,
      [c, ch]() -> awaitable<void> {
        auto m = co_await c->Transport().ReadControlMessage();
        ch->try_send(boost::system::error_code(), std::move(m));
      },
      orv::detached);
  co_return co_await asio::co_spawn(
      strand,
      [ch, deadline]() -> awaitable<std::optional<extenderutil::ControlMessage>> {
        auto r = co_await (ch->async_receive(use_nothrow) || platform::Sleep(platform::Until(deadline)));
        if (r.index() == 1) co_return std::nullopt;
        co_return std::get<1>(std::get<0>(std::move(r)));
      },
      asio::use_awaitable);
}

}  // namespace

awaitable<void> Client::processExtenderUpgradeUploadRequest(proto::UpgradeUploadRequest req) {
  auto self = shared_from_this();
  logging::Debugf("processExtenderUpgradeRequest filename %s", req.Filename);
  logging::Debugf("Got file transfer id: %s", req.UploadID);

  // validation
  Error refusal;
  misc::SystemStats stats;
  if (!params_.AllowRemoteUpgrades) {
    refusal = Error::New("Extender remote upgrades have been disabled by configuration file. Upgrade aborted.");
  } else {
    auto s = co_await platform::RunBlocking([] { return misc::ResolveSystemStats({}); });
    if (!s) {
      logging::Errorf("Failed to resolve system stats: %s", s.error());
      refusal = Error::New("Failed to resolve system arch, upgrade failed");
    } else {
      stats = std::move(*s);
      if (req.Arch != stats.Host.KernelArch) {
        refusal = Errorf("Invalid CPU architecture %s, RPM for %s required. Upgrade aborted.", req.Arch,
                         stats.Host.KernelArch);
      }
    }
  }
  // a package larger than any agent package is refused before any part
  const UpgradeSettings settings = CurrentUpgradeSettings();
  const int64_t maxSize = settings.maxPackageSize;
  if (!refusal && (req.Filesize <= 0 || req.Filesize > maxSize)) {
    refusal = Errorf("Upgrade package size %d not within 1 to %d bytes. Upgrade aborted.", req.Filesize, maxSize);
  }
  bool owner = false;
  if (!refusal) {
    if (upgradeInProgress.exchange(true)) {
      refusal = Error::New("Concurrent upgrade ongoing. Upgrade aborted.");
    } else {
      owner = true;
    }
  }
  // the flag is cleared on every way out of an accepted upload
  struct FlagGuard {
    bool owner;
    ~FlagGuard() {
      if (owner) upgradeInProgress.store(false);
    }
  } flagGuard{owner};

  if (!co_await sendUploadResponse(*this, req, refusal)) co_return;
  if (refusal) {
    (void)co_await StatusAborted(refusal.Text());  // a failed send is logged by the sender
    co_return;
  }

  logging::Infof("OK, waiting for incoming file");
  (void)co_await StatusUpdate(Sprintf("Uploading %s", req.Filename));  // a failed send is logged by the sender
  const std::string dir = incomingDirPath;
  co_await platform::RunBlocking([dir] { rpm::createIncomingDir(dir); });
  logging::Debugf("Start timeout handler");
  // the whole upload must arrive within 300 seconds from now
  const platform::Deadline deadline = platform::Mono() + std::chrono::seconds(300);
  const platform::Deadline start = platform::Mono();
  const std::string path = dir + "/" + misc::SanitizeFileName(misc::BaseName(req.Filename));
  // what has arrived: never more than the offer announced
  int64_t received = 0;
  uint32_t parts = 0, announcedParts = 0;
  bool ready = false;       // the package was unpacked; otherwise the file goes
  std::string abortStatus;  // the ABORTED status to send
  bool closeAfter = false;  // and then close the connection

  for (;;) {
    logging::Debugf("wait for msg");
    auto next = co_await readBefore(self, deadline);
    if (!next) {
      logging::Errorf("Failed to receive file upload request: %v",
                      Error::New("read tcp " + trans_->LocalAddr() + "->" + trans_->RemoteAddr() + ": i/o timeout"));
      abortStatus = "Socket error, upload aborted.";
      // the overtaken read holds the connection, which cannot be read any more
      closeAfter = true;
      break;
    }
    auto msg = std::move(*next);
    if (msg.err) {
      logging::Errorf("Failed to receive file upload request: %v", msg.err);
      abortStatus = "Socket error, upload aborted.";
      break;
    }
    if (msg.type != proto::MSG_UPGRADE_FILE_UPLOAD) {
      logging::Errorf("Received unexpected message %s while waiting for upgrade file transfer request",
                      proto::MessageName(msg.type));
      abortStatus = "Unexpected protocol message, upload aborted.";
      break;
    }
    proto::UpgradeFileUpload part;
    if (Error e = secsh::Unmarshal(msg.payload, part)) {
      logging::Errorf("Failed to decode upgrade file upload request: %v", e);
      abortStatus = "Failed to decode message, upgrade aborted.";
      break;
    }
    if (part.UploadID != req.UploadID) {
      logging::Errorf("Invalid upload ID %s, expected %s. Upgrade aborted.", part.UploadID, req.UploadID);
      abortStatus = "Invalid upload ID, upgrade aborted.";
      break;
    }
    if (part.Version != proto::UpgradeFileUpload::kVersion) {
      logging::Errorf("Failed to decode upgrade file upload request: unsupported protocol version %d", part.Version);
      abortStatus = Sprintf("Unsupported extender protocol version %d. Extender too old to support remote upgrade.",
                            part.Version);
      break;
    }
    if (++parts == 1) announcedParts = part.TotalParts;
    if (parts > announcedParts || part.PartNumber != parts) {
      logging::Errorf("Upload part %d is not among the %d parts announced. Upgrade aborted.", part.PartNumber,
                      announcedParts);
      abortStatus = Sprintf("Upload has more parts than the %d announced. Upgrade aborted.", announcedParts);
      break;
    }
    received += static_cast<int64_t>(part.Data.size());
    if (received > req.Filesize) {
      logging::Errorf("Upload larger than its announced size of %d bytes. Upgrade aborted.", req.Filesize);
      abortStatus = Sprintf("Upload larger than its announced size of %d bytes. Upgrade aborted.", req.Filesize);
      break;
    }
    logging::Debugf("Transfer filename: %s, request # %d", part.Filename, part.PartNumber);
    logging::Debugf("Saving upgrade file to %s", path);
    const std::string hash = req.Hash;
    const int64_t maxBuf = params_.MaxBufferSize;
    const bool last = part.LastMessage;
    Error stored = co_await platform::RunBlocking(
        [&path, &part, hash, start, maxBuf] { return appendFileToUpgradeDir(path, part, hash, start, maxBuf); });
    if (stored) {
      logging::Errorf(stored);
      abortStatus = "Cannot save file on remote server. Upgrade aborted.";
      break;
    }
    if (!last) continue;

    logging::Infof("Upload finished.");
    const std::string arch = stats.Host.KernelArch;
    const rpm::SignaturePolicy signature{settings.requireSignature, settings.signingKeysFile};
    const std::string dest = dir + "/";
    Error extracted = co_await platform::RunBlocking(
        [path, arch, signature, dest] { return rpm::ExtractRPM(path, arch, signature, dest); });
    if (!extracted) {
      ready = true;
      logging::Infof("RPM extracted, upgrade files ready. Exiting app.");
      metrics::Upgrades().With({"unpacked"}).Inc();
      // a failed send is logged by the sender
      (void)co_await StatusUpdate("RPM extracted, upgrade files ready. Exiting app.");
      exitHook(0);
      break;
    }
    logging::Errorf("Extract failed, upgrade aborted.");
    abortStatus = extracted.Text();
    break;
  }
  // an upload that did not end in an unpacked package leaves no file behind,
  // and is reported once the file is gone
  if (!ready) ::unlink(path.c_str());
  if (!abortStatus.empty()) (void)co_await StatusAborted(abortStatus);  // a failed send is logged by the sender
  if (closeAfter) (void)co_await trans_->Close();                       // ending: a failed close changes nothing
}

}  // namespace orv::extender
