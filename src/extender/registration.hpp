// The one validator of the two registration replies (the control session's
// type 3 and a data connection's type 5): awaited with a bound, of the right
// type, not too long, decoded, of the right version, and a success. The two
// differ only in the words of their texts.
#pragma once

#include <optional>

#include "extender_protocol/extender_protocol.hpp"
#include "extenderutil/transport.hpp"
#include "logging/logging.hpp"
#include "misc/format.hpp"
#include "platform/clock.hpp"
#include "secsh/marshal.hpp"

namespace orv::extender {

// The words of one reply's texts.
struct ReplyTexts {
  const char* what;          // "registration reply"
  const char* refusedLog;    // debug line of a refusal, "%s": the server's message
  bool decodeCause;          // whether a decoding failure carries its cause
  const char* versionError;  // "%d": the version received
};

inline const ReplyTexts kControlReply{"registration reply", "Registration failed: %s", false,
                                      "Failed to decode registration reply: Unsupported protocol version %d"};
inline const ReplyTexts kTargetReply{"target registration reply", "Target registration failed: %s", true,
                                     "Failed to decode target registration reply: unsupported protocol version %d"};

// Reads and checks the reply of type `type` within `wait`; the decoded reply,
// or the error the attempt fails with.
template <class Reply>
awaitable<Result<Reply>> ReceiveRegistrationReply(extenderutil::ExtenderTransport& t, uint8_t type,
                                                  platform::Duration wait, const ReplyTexts& x) {
  namespace proto = extender_protocol;
  const std::string what = x.what;
  co_await t.SetReadDeadline(platform::Mono() + wait);
  auto msg = co_await t.ReadControlMessage();
  co_await t.SetReadDeadline(platform::Deadline{});
  if (msg.err) co_return Errorf("Failed to receive %s: %v", what, msg.err);
  if (msg.type != type) {
    logging::Debugf("Received unexpected message '%s' while waiting for %s", proto::MessageName(msg.type), what);
    co_return Error::New("Received unexpected message while waiting for " + what);
  }
  if (msg.payload.size() > 0x4000) {
    logging::Debugf("Too long reply (%d bytes)", msg.payload.size());
    co_return Error::New("Too long " + what);
  }
  Reply reply;
  if (Error e = secsh::Unmarshal(msg.payload, reply)) {
    Error out = Errorf("Failed to decode %s: %v", what, e);
    logging::Debugf(out);
    if (!x.decodeCause) co_return Error::New("Failed to decode " + what);
    co_return out;
  }
  if (reply.Version != Reply::kVersion) {
    Error e = Errorf(x.versionError, reply.Version);
    logging::Debugf(e);
    co_return e;
  }
  if (!reply.Success) {
    logging::Debugf(x.refusedLog, reply.Message);
    co_return Error::New(reply.Message);
  }
  co_return reply;
}

}  // namespace orv::extender
