// File transfer with a Carrier: the transfer WebSockets the agent opens, the
// upload driver (announce, read the response, send the parts, with faults)
// and the download responder (answer an announcement, assemble the parts).
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "logging/logging.hpp"
#include "misc/file.hpp"
#include "misc/format.hpp"
#include "secsh/marshal.hpp"
#include "server-sim/internal.hpp"

namespace orv::serversim {
namespace ep = extender_protocol;

awaitable<void> ServerImpl::serveTransfer(netx::WsStreamPtr ws, Strand strand, std::string key, std::string remote) {
  auto self = shared_from_this();
  netx::WsStream* raw = ws.get();
  auto trans = std::make_shared<extenderutil::ExtenderTransport>(std::move(ws), strand, remote);
  bool handed = false;
  {
    std::lock_guard lk(mu);
    auto it = transfers.find(key);
    if (it != transfers.end() && !it->second->trans && !stopped) {
      it->second->trans = trans;
      it->second->raw = raw;
      it->second->waiters.NotifyAll();
      std::erase_if(transferConns, [](const auto& w) { return w.expired(); });
      transferConns.push_back(trans);
      handed = true;
    } else {
      ++orphans;
    }
  }
  if (!handed) {
    logging::Warningf("server-sim: transfer connection %s names no waiting transfer; closing it", key);
    (void)co_await trans->Close();  // ending: a failed close changes nothing
  }
}

namespace {

// Registers a transfer connection to wait for; null when one of that key
// waits already or the server has stopped.
std::shared_ptr<PendingTransfer> expectTransfer(ServerImpl& srv, const std::string& key) {
  // Must run before the agent is told about the transfer; otherwise its connection could arrive
  // before the key exists and be closed as an orphan.
  std::lock_guard lk(srv.mu);
  if (srv.stopped || srv.transfers.count(key)) return nullptr;
  auto pt = std::make_shared<PendingTransfer>();
  srv.transfers[key] = pt;
  return pt;
}

// Removes only the map entry. The caller's shared pointer keeps the PendingTransfer and its
// transport alive, and the key can be registered again.
void forgetTransfer(ServerImpl& srv, const std::string& key) {
  std::lock_guard lk(srv.mu);
  srv.transfers.erase(key);
}

// Waits for the agent's transfer connection.
awaitable<bool> waitTransfer(ServerImpl& srv, const std::shared_ptr<PendingTransfer>& pt, Millis timeout) {
  co_return co_await WaitUntil(
      srv.mu, pt->waiters, [&srv, pt] { return pt->trans != nullptr || srv.stopped; }, timeout) &&
      pt->trans != nullptr;
}

// The next message, or nothing after `timeout` (the connection is then
// closed by the cancelled read).
awaitable<std::optional<extenderutil::ControlMessage>> readWithin(std::shared_ptr<extenderutil::ExtenderTransport> t,
                                                                  Millis timeout) {
  // Callers must tell three outcomes apart: nothing on timeout, a message with err set when the
  // read failed, and a real message.
  co_return co_await Within(t->ReadControlMessage(), timeout);
}

// After the last message: whether the agent closes the connection.
awaitable<bool> agentCloses(std::shared_ptr<extenderutil::ExtenderTransport> t, Millis timeout) {
  // Any read error counts as a close; silence until the timeout or a further message both give
  // false.
  auto m = co_await readWithin(t, timeout);
  co_return m && m->err;
}

awaitable<void> closeTransfer(std::shared_ptr<PendingTransfer> pt) {
  co_await CloseWebSocket(pt->trans, pt->raw, &pt->closing, 0);
}

}  // namespace

awaitable<FileUploadResult> AgentSession::PushFile(FileUploadOptions o) {
  auto self = shared_from_this();
  FileUploadResult out;
  auto srv = server_.lock();
  if (!srv) {
    out.err = Error::New("the server has stopped");
    co_return out;
  }
  const std::string key = "fileupload/" + o.id + "/" + o.uploadID;
  auto pt = expectTransfer(*srv, key);
  if (!pt) {
    out.err = Errorf("an upload %s is already waiting", key);
    co_return out;
  }
  ep::CarrierFileUploadRequest req;
  req.ID = o.id;
  req.Filename = o.filename;
  req.Filesize = static_cast<int64_t>(o.data.size());
  req.Hash = o.hash ? *o.hash : SHA256Hex(o.data);
  if (o.corruptHash) req.Hash = SHA256Hex(o.data + "corrupt");
  req.UploadID = o.uploadID;
  if (Error e = co_await Send(ep::MSG_CARRIER_FILE_UPLOAD_REQUEST, req)) {
    forgetTransfer(*srv, key);
    out.err = Errorf("send upload announcement: %v", e);
    co_return out;
  }
  const bool connected = co_await waitTransfer(*srv, pt, o.timeout);
  forgetTransfer(*srv, key);
  if (!connected) {
    out.err = Errorf("no upload connection within %v", o.timeout);
    co_return out;
  }
  out.connected = true;
  auto trans = pt->trans;
  auto resp = co_await readWithin(trans, o.timeout);
  if (!resp || resp->err) {
    out.err = resp ? Errorf("no upload response: %v", resp->err) : Errorf("no upload response within %v", o.timeout);
    co_await closeTransfer(pt);
    co_return out;
  }
  if (resp->type != 12) {
    out.err = Errorf("upload response of type %d", resp->type);
    co_await closeTransfer(pt);
    co_return out;
  }
  if (Error e = secsh::Unmarshal(resp->payload, out.response)) {
    out.err = Errorf("bad upload response: %v", e);
    co_await closeTransfer(pt);
    co_return out;
  }
  out.answered = true;

  const size_t partSize = o.partSize ? o.partSize
                                     : static_cast<size_t>(std::max<int64_t>(1, out.response.MaxBufferSize));
  const uint32_t total = static_cast<uint32_t>(std::max<size_t>(1, (o.data.size() + partSize - 1) / partSize));
  for (uint32_t i = 1; i <= total; ++i) {
    const int n = static_cast<int>(i);
    if (o.holdBeforePart == n && o.release) {
      const auto end = std::chrono::steady_clock::now() + o.timeout;
      while (!o.release->load() && std::chrono::steady_clock::now() < end) {
        asio::steady_timer t(co_await asio::this_coro::executor, Millis(5));
        co_await t.async_wait(use_nothrow);
      }
    }
    if (o.foreignMessageBeforePart == n) {
      if (Error e = co_await trans->WriteControlMessage(o.foreignType, "")) out.err = e;
      break;
    }
    ep::CarrierFileUpload p;
    p.Version = o.partVersion;
    p.PartNumber = i;
    p.TotalParts = total;
    p.LastMessage = i == total;
    p.Filesize = static_cast<int64_t>(o.data.size());
    p.Filename = o.otherFilenameInPart == n ? o.otherFilename : o.filename;
    const size_t off = (i - 1) * partSize;
    if (o.errorMsgInPart == n) {
      p.ErrorMsg = o.errorMsg;
    } else if (off < o.data.size()) {
      p.Data = secsh::Bytes::From(std::string_view(o.data).substr(off, partSize));
    }
    auto b = secsh::Marshal(p);
    if (!b) {
      out.err = b.error();
      break;
    }
    if (Error e = co_await trans->WriteControlMessage(ep::MSG_CARRIER_FILE_UPLOAD, b->View())) {
      out.err = Errorf("send upload part %d: %v", i, e);
      break;
    }
    ++out.partsSent;
  }
  out.closedByAgent = co_await agentCloses(trans, o.timeout);
  co_await closeTransfer(pt);
  co_return out;
}

awaitable<FileDownloadResult> AgentSession::FetchFile(ep::CarrierFileDownloadRequest announcement,
                                                      std::string downloadID, Millis timeout) {
  auto self = shared_from_this();
  FileDownloadResult out;
  out.announcement = announcement;
  out.downloadID = downloadID;
  auto srv = server_.lock();
  if (!srv) {
    out.err = Error::New("the server has stopped");
    co_return out;
  }
  const std::string key = "filedownload/" + announcement.ID + "/" + downloadID;
  auto pt = expectTransfer(*srv, key);
  if (!pt) {
    out.err = Errorf("a download %s is already waiting", key);
    co_return out;
  }
  ep::CarrierFileDownloadResponse resp;
  resp.ID = announcement.ID;
  resp.Filename = announcement.Filename;
  resp.DownloadID = downloadID;
  if (Error e = co_await Send(ep::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, resp)) {
    forgetTransfer(*srv, key);
    out.err = Errorf("send download response: %v", e);
    co_return out;
  }
  const bool connected = co_await waitTransfer(*srv, pt, timeout);
  forgetTransfer(*srv, key);
  if (!connected) {
    out.err = Errorf("no download connection within %v", timeout);
    co_return out;
  }
  out.connected = true;
  auto trans = pt->trans;
  for (;;) {
    auto m = co_await readWithin(trans, timeout);
    if (!m) {
      out.err = Errorf("no download part within %v", timeout);
      break;
    }
    if (m->err) {
      out.closedByAgent = true;
      break;
    }
    if (m->type != ep::MSG_CARRIER_FILE_DOWNLOAD) {
      out.err = Errorf("unexpected %s during a download", ep::MessageName(m->type));
      break;
    }
    ep::CarrierFileDownload d;
    if (Error e = secsh::Unmarshal(m->payload, d)) {
      out.err = Errorf("bad download part: %v", e);
      break;
    }
    FileDownloadPart part{d.Version,  d.PartNumber, d.TotalParts, d.LastMessage,  d.Filesize,
                          d.ErrorMsg, d.Filename,   d.ClientID,   d.ClientSecret, d.Data.size()};
    out.parts.push_back(part);
    out.data.append(d.Data.View());
    if (d.LastMessage) {
      out.complete = true;
      out.closedByAgent = co_await agentCloses(trans, timeout);
      break;
    }
  }
  co_await closeTransfer(pt);
  co_return out;
}

// Finishes once the request is sent; the returned error covers the sending, not whether the agent
// deleted the file.
awaitable<Error> AgentSession::DeleteFile(std::string id, std::string filename) {
  ep::CarrierFileDeleteRequest r;
  r.ID = std::move(id);
  r.Filename = std::move(filename);
  co_return co_await Send(ep::MSG_CARRIER_FILE_DELETE_REQUEST, r);
}

// Applies to announcements handled afterwards; a fetch already started keeps the directory it
// copied. With an empty saveDir, results stay in memory only.
void AgentSession::SetAutoFetch(bool on, std::string saveDir) {
  std::lock_guard lk(xfer_->mu);
  xfer_->autoFetch = on;
  xfer_->saveDir = std::move(saveDir);
}

// Reserves a result slot, then fetches in a detached coroutine so that the caller is not held up
// by the transfer.
void AgentSession::onAnnouncement(const std::string& payload) {
  ep::CarrierFileDownloadRequest a;
  if (Error e = secsh::Unmarshal(payload, a)) {
    logging::Errorf("server-sim: session %d: undecodable file announcement: %v", id_, e);
    return;
  }
  size_t index;
  std::string downloadID, saveDir;
  {
    std::lock_guard lk(xfer_->mu);
    if (!xfer_->autoFetch) return;
    index = xfer_->downloads.size();
    // The empty slot fixes the index in announcement order, even if fetches finish out of order.
    // Slots are only appended, so the index stays valid.
    xfer_->downloads.emplace_back();
    downloadID = Sprintf("sim-download-%d", ++xfer_->next);
    saveDir = xfer_->saveDir;
  }
  logging::Infof("server-sim: session %d: fetching %s (%d bytes)", id_, a.Filename, a.Filesize);
  auto self = shared_from_this();
  asio::co_spawn(
      platform::IoExecutor(),
      [self, a, downloadID, saveDir, index]() -> awaitable<void> {
        auto r = co_await self->FetchFile(a, downloadID);
        if (!saveDir.empty() && r.complete) {
          // The name comes from the agent, so it is cut to its last component and sanitized before
          // being joined to saveDir.
          const std::string path = saveDir + "/" + misc::SanitizeFileName(misc::BaseName(a.Filename));
          const std::string data = r.data;
          Error e = co_await platform::RunBlocking([path, data] {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) return misc::PathError("open", path, errno);
            Error w = misc::WriteAll(fd, data);
            ::close(fd);
            return w;
          });
          if (e) logging::Errorf("server-sim: saving %s: %v", path, e);
        }
        logging::Infof("server-sim: fetched %s: %d bytes in %d parts, complete %t, hash %s", a.Filename, r.data.size(),
                       r.parts.size(), r.complete, r.HashMatches() ? "matches" : "differs");
        // Locked only after the last co_await, so the mutex is not held across a suspension. The
        // slot is filled for failed fetches too, which lets waiters see the error instead of
        // timing out.
        std::lock_guard lk(self->xfer_->mu);
        self->xfer_->downloads[index] = std::move(r);
        self->xfer_->waiters.NotifyAll();
      },
      orv::detached);
}

// Unfinished fetches are skipped, so positions can differ from slot indexes: with slot 0 pending
// and slot 1 done, element 0 is slot 1.
std::vector<FileDownloadResult> AgentSession::Downloads() const {
  std::lock_guard lk(xfer_->mu);
  std::vector<FileDownloadResult> out;
  for (const auto& d : xfer_->downloads) {
    if (d) out.push_back(*d);
  }
  return out;
}

std::optional<FileDownloadResult> AgentSession::WaitDownloadBlocking(size_t index, Millis timeout) {
  auto x = xfer_;
  if (!WaitUntilBlocking(
          x->mu, x->waiters, [x, index] { return x->downloads.size() > index && x->downloads[index].has_value(); },
          timeout)) {
    return std::nullopt;
  }
  std::lock_guard lk(x->mu);
  return x->downloads[index];
}

FileUploadResult AgentSession::PushFileBlocking(FileUploadOptions o) { return Block(PushFile(std::move(o))); }
FileDownloadResult AgentSession::FetchFileBlocking(ep::CarrierFileDownloadRequest announcement, std::string downloadID,
                                                   Millis timeout) {
  return Block(FetchFile(std::move(announcement), std::move(downloadID), timeout));
}
Error AgentSession::DeleteFileBlocking(std::string id, std::string filename) {
  return Block(DeleteFile(std::move(id), std::move(filename)));
}

}  // namespace orv::serversim
