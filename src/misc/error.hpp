// Error values with fixed texts, optional causes and identities.
//
// An Error is either empty ("no error") or holds a text. An error made by
// wrapping keeps the wrapped error as its cause, so that Is() can recognise a
// sentinel (such as end-of-input) anywhere along the chain. Sentinels are
// created once and compared by identity, never by text.
//
// A returned Error (and Result) must be looked at: one that is deliberately
// ignored is cast to void, with the reason beside it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace orv {

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A new error with the given text and no cause.
  static Error New(std::string text);
  // A new error whose text is `text` (normally already containing the cause's
  // text) and whose cause is `cause`.
  static Error Wrap(std::string text, Error cause);
  // A WebSocket close received from the peer, with its status code.
  static Error Close(int code, std::string reason);

  // True when this holds an error.
  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  // The error's text; empty for "no error".
  const std::string& Text() const noexcept;
  // The wrapped cause, empty when none.
  Error Cause() const;
  // True when this error or any of its causes is `target` (same identity).
  bool Is(const Error& target) const noexcept;
  // Close code of a WebSocket close error in the chain, or -1.
  int CloseCode() const noexcept;

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Process-wide sentinels of end of input.
const Error& ErrEOF();            // "EOF": the input ended where a value begins
const Error& ErrUnexpectedEOF();  // "unexpected EOF": the input ended inside a value

// Result of an operation that produces a value or fails.
template <class T>
class [[nodiscard]] Result {
 public:
  // An empty result holds an error (needed where results must be default
  // constructible, as in coroutine plumbing).
  Result() : v_(std::in_place_index<1>, Error::New("no result")) {}
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; empty when the result holds a value.
  Error error() const { return v_.index() == 1 ? std::get<1>(v_) : Error(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace orv
