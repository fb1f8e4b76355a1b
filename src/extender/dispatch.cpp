// The dispatch loop's decode-and-act step (dispatch.hpp).
#include "extender/dispatch.hpp"

#include <optional>

#include "extender/control.hpp"
#include "extender/decode.hpp"
#include "logging/logging.hpp"

namespace orv::extender {

namespace proto = extender_protocol;

namespace {

// Decodes a control message's record and checks its version; logs and gives
// nothing when the message is to be dropped. `what` names the message in the
// log lines ("dial request").
template <class R>
std::optional<R> decodeChecked(const std::string& payload, const char* what) {
  R rec;
  const std::string head = std::string("Connection[control]: failed to decode ") + what + " message: ";
  if (!DecodeChecked(payload, rec, (head + "%v").c_str(), (head + "unsupported protocol version %d").c_str())) {
    return std::nullopt;
  }
  return rec;
}

bool isFileTransfer(uint8_t type) {
  return type == proto::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE || type == proto::MSG_CARRIER_FILE_UPLOAD_REQUEST ||
         type == proto::MSG_CARRIER_FILE_DELETE_REQUEST;
}

bool isCarrierMessage(uint8_t type) {
  return type == proto::MSG_CARRIER_DIAL || type == proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE || isFileTransfer(type);
}

}  // namespace

// Each kind's action is one call; actions that take time run as tasks of
// their own, except the upgrade upload, which reads the upload's parts from
// this same connection. A session without the Carrier's handlers takes the
// Carrier's messages for invalid ones.
awaitable<void> DispatchControlMessage(uint8_t type, std::string payload, DispatchActions& act) {
  CarrierHooks* carrier = act.Carrier();
  if (isCarrierMessage(type) && carrier == nullptr) {
    logging::Errorf("Connection[control]: invalid message from server: %d", static_cast<int>(type));
    co_return;
  }
  if (isFileTransfer(type)) {
    // decoded by the Carrier, once the request has its place
    if (auto slot = act.TakeRequestSlot())
      carrier->OnFileTransfer(act.Control(), type, std::move(payload), std::move(slot));
    co_return;
  }
  switch (type) {
    case proto::MSG_DIAL:
      if (auto req = decodeChecked<proto::DialRequest>(payload, "dial request")) {
        if (auto slot = act.TakeRequestSlot()) {
          act.Dial(std::move(*req), std::move(slot));
        } else {
          co_await act.RefuseDial(req->ID);
        }
      }
      break;
    case proto::MSG_CARRIER_DIAL:
      if (auto req = decodeChecked<proto::CarrierDialRequest>(payload, "dial request")) {
        if (auto slot = act.TakeRequestSlot()) {
          carrier->OnCarrierDial(act.Control(), std::move(*req), std::move(slot));
        } else {
          co_await act.RefuseDial(req->ID);
        }
      }
      break;
    case proto::MSG_UPGRADE_UPLOAD_REQUEST:
      if (auto req = decodeChecked<proto::UpgradeUploadRequest>(payload, "upgrade file upload response")) {
        co_await act.UpgradeUpload(std::move(*req));
      }
      break;
    case proto::MSG_UPGRADE_FILE_UPLOAD:
      // the rest of an upload that was aborted: its parts keep coming
      logging::Debugf("Connection[control]: upgrade file part without an upload in progress dropped");
      break;
    case proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE: carrier->OnKioskPasswordResponse(payload); break;
    default: logging::Errorf("Connection[control]: invalid message from server: %d", static_cast<int>(type)); break;
  }
}

}  // namespace orv::extender
