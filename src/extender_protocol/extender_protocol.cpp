/*
 * Turns a message type code into text for log lines, using the code as an index into a fixed table
 * whose order must therefore match the codes in the header.
 */
#include "extender_protocol/extender_protocol.hpp"

#include <array>
#include <string_view>

#include "misc/format.hpp"

namespace orv::extender_protocol {

namespace {

// Names by code; an empty entry has no name.
constexpr std::array<std::string_view, 22> kNames = {
    "MSG_DIAL",
    "MSG_DIAL_REPLY",
    "MSG_REGISTER",
    "MSG_REGISTER_REPLY",
    "MSG_TARGET_REGISTER",
    "MSG_TARGET_REGISTER_REPLY",
    "MSG_CARRIER_DIAL",
    "MSG_CARRIER_DIAL_REPLY",
    "MSG_CARRIER_FILE_DOWNLOAD_REQUEST",
    "MSG_CARRIER_FILE_DOWNLOAD_RESPONSE",
    "MSG_CARRIER_FILE_DOWNLOAD",
    "MSG_CARRIER_FILE_UPLOAD_REQUEST",
    "",
    "MSG_CARRIER_FILE_UPLOAD",
    "MSG_CARRIER_FILE_DELETE_REQUEST",
    "MSG_CARRIER_GENERIC_ERROR",
    "MSG_STATUS_MESSAGE_REQUEST",
    "MSG_UPGRADE_UPLOAD_REQUEST",
    "MSG_UPGRADE_UPLOAD_RESPONSE",
    "MSG_UPGRADE_FILE_UPLOAD",
    "MSG_CARRIER_KIOSK_PASSWORD_REQUEST",
    "MSG_CARRIER_KIOSK_PASSWORD_RESPONSE",
};

}  // namespace

std::string MessageName(int code) {
  // The sign is tested before the cast, which would turn -1 into a huge index. Code 12 is in range
  // but has an empty entry, so it gives "{unknown 12}", just as 22, one past the end, gives
  // "{unknown 22}".
  if (code >= 0 && static_cast<size_t>(code) < kNames.size() && !kNames[code].empty()) {
    return Sprintf("%s[%d]", kNames[code], code);
  }
  return Sprintf("{unknown %d}", code);
}

}  // namespace orv::extender_protocol
