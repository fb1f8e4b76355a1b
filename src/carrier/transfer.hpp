// File transfer between the server and a browser session's download
// directory: uploads (server to Carrier), downloads of announced files
// (Carrier to server) and deletes. Each transfer has a WebSocket of its own.
//
// Every name is confined beneath the file-transfer root with beneath.hpp: the
// first step of a name is the session's directory (a valid container session
// ID), nothing is followed through a symbolic link, only regular files are
// read or removed, and an upload writes a new file of its own that replaces
// the target only when complete.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "carrier/settings.hpp"
#include "misc/error.hpp"
#include "platform/asio.hpp"

namespace orv::extender {
class ControlPort;
}

namespace orv::carrier {

// Where transfers run: the control session they answer on, the
// file-transfer root (empty: file transfer is off) and the host IDs that own
// a session directory made here.
struct TransferContext {
  std::shared_ptr<extender::ControlPort> control;
  std::string root;
  HostIDs ids;
};

// Handlers of the dispatch loop: each decodes the control message's payload,
// checks its version (logging and dropping what does not decode) and runs the
// transfer in a task of its own, which holds `slot` (the request's place
// among those in flight) until it ends.
void DispatchFileUploadRequest(TransferContext c, std::string payload, std::shared_ptr<void> slot);
void DispatchFileDownloadResponse(TransferContext c, std::string payload, std::shared_ptr<void> slot);
void DispatchFileDeleteRequest(TransferContext c, std::string payload, std::shared_ptr<void> slot);

// The transfers themselves (tests call them directly).
struct UploadRequest {
  std::string ID, Filename, Hash, UploadID;
  int64_t Filesize = 0;
};
awaitable<void> ProcessCarrierFileUploadRequest(TransferContext c, UploadRequest req);
awaitable<void> ProcessCarrierFileDownloadResponse(TransferContext c, std::string id, std::string filename,
                                                   std::string downloadID);
awaitable<void> ProcessCarrierFileDeleteRequest(TransferContext c, std::string filename);

// Announces a file on the control connection.
awaitable<Error> SendCarrierFileDownloadRequest(TransferContext c, std::string id, std::string filename, int64_t size,
                                                std::string hash, std::string errorText);
// Reports a failure on the control connection.
awaitable<Error> SendCarrierGenericError(TransferContext c, std::string text);

// A download of `path` (a file the watcher announced) is refused at this size
// or above, as the watcher refuses to announce it.
inline bool TooLarge(int64_t size, int64_t maxFileSize) { return size >= maxFileSize; }

// How long a transfer WebSocket may stay silent before the transfer ends.
inline constexpr std::chrono::seconds kTransferIdleLimit{300};

}  // namespace orv::carrier
