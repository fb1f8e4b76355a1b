/*
 * Implements Error as a shared handle to an immutable record. Copying an Error shares the record,
 * and a record's cause is itself an Error, so wrapping builds a singly linked chain from the
 * outermost error inwards. Is() and CloseCode() walk that chain, while Text() reads the outermost
 * record alone.
 */
#include "misc/error.hpp"

namespace orv {

struct Error::Impl {
  std::string text;
  Error cause;
  int closeCode = -1;
};

Error Error::New(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  return Error(std::move(impl));
}

// The cause's text is not appended here; a caller who wants it shown must include it in `text`.
Error Error::Wrap(std::string text, Error cause) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = std::move(cause);
  return Error(std::move(impl));
}

// Code 1000 with reason "bye" gives "websocket: close 1000 (normal closure): bye"; an unlisted
// code such as 4000 gives "websocket: close 4000: bye".
Error Error::Close(int code, std::string reason) {
  auto impl = std::make_shared<Impl>();
  std::string name;
  switch (code) {
    case 1000: name = "normal closure"; break;
    case 1001: name = "going away"; break;
    case 1002: name = "protocol error"; break;
    case 1003: name = "unsupported data"; break;
    case 1005: name = "no status"; break;
    case 1006: name = "abnormal closure"; break;
    case 1007: name = "invalid payload data"; break;
    case 1008: name = "policy violation"; break;
    case 1009: name = "message too big"; break;
    case 1010: name = "mandatory extension"; break;
    case 1011: name = "internal server error"; break;
    case 1015: name = "TLS handshake"; break;
    default: break;
  }
  impl->text = "websocket: close " + std::to_string(code);
  if (!name.empty()) impl->text += " (" + name + ")";
  if (!reason.empty()) impl->text += ": " + reason;
  impl->closeCode = code;
  return Error(std::move(impl));
}

const std::string& Error::Text() const noexcept {
  // Returned by reference, so the empty text needs static storage.
  static const std::string empty;
  return impl_ ? impl_->text : empty;
}

Error Error::Cause() const { return impl_ ? impl_->cause : Error(); }

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches just an empty error; without this check it would never match, as the
  // loop ends at null.
  if (!target.impl_) return !impl_;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

// The outermost close code wins when the chain holds several; -1 marks records that are not
// closes.
int Error::CloseCode() const noexcept {
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.impl_.get()) {
    if (p->closeCode >= 0) return p->closeCode;
  }
  return -1;
}

// The static keeps one record for the process, which Is() compares by address: another
// Error::New("EOF") would not match.
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}

}  // namespace orv
