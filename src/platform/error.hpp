// Error values: a message with a chain of causes, and Result<T>.
//
// Every failure in the program travels up as an Error. A layer that knows
// more adds one short lower-case message with `context`, keeping the old
// error as its cause; the top level prints the whole chain (see report.hpp).
// Expected outcomes of I/O (end of stream, cancellation) are not errors.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quorvels {

// What kind of failure an error is, for callers that decide by it: a
// decision reads the kind, never the wording of the messages. Most errors
// are `other`; the kind survives added context.
enum class ErrorKind : uint8_t {
  other,
  // Nothing at the given address could be reached at all.
  unreachable,
  // Something answered, but it was not the identity that was asked for.
  wrong_peer,
  // The other side answered and turned the request away on purpose (a
  // relay that refused a login); its reason is in the message.
  refused,
};

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The operating system's description of `errno_value`, such as
  // "Permission denied (os error 13)".
  static Error from_errno(int errno_value);
  static Error from_error_code(const std::error_code& ec);

  // Wraps this error as the cause of a new outermost `message`.
  Error context(std::string message) && {
    // Built anew rather than with insert at the front, which g++ 12 misreads
    // as an out-of-bounds copy (-Warray-bounds) wherever it inlines it.
    std::vector<std::string> chain;
    chain.reserve(chain_.size() + 1);
    chain.push_back(std::move(message));
    for (auto& m : chain_) chain.push_back(std::move(m));
    chain_ = std::move(chain);
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // The outermost message: what a log field shows.
  const std::string& message() const { return chain_.front(); }
  // Outermost first; never empty.
  const std::vector<std::string>& chain() const { return chain_; }
  // The causes below the outermost message, outermost first.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }

  // The operating system error at the bottom of the chain, when there is one.
  int os_error() const { return os_error_; }

  ErrorKind kind() const { return kind_; }
  Error with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // The application's code that the peer ended a stream's direction with
  // (RESET_STREAM or STOP_SENDING), when that is this error; it survives
  // added context.
  std::optional<uint64_t> stream_code() const { return stream_code_; }
  Error with_stream_code(uint64_t code) && {
    stream_code_ = code;
    return std::move(*this);
  }

 private:
  std::vector<std::string> chain_;
  int os_error_ = 0;
  ErrorKind kind_ = ErrorKind::other;
  std::optional<uint64_t> stream_code_;
};

// An I/O failure with what was being done: "cannot connect to relay x: Connection refused".
inline Error io_error(const std::error_code& ec, std::string_view what) {
  return Error::from_error_code(ec).context(std::string(what));
}

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Adds context to a failure; a success passes through.
  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return error_.index() == 0; }
  explicit operator bool() const { return ok(); }
  void value() const {}

  const Error& error() const& { return std::get<1>(error_); }
  Error&& error() && { return std::get<1>(std::move(error_)); }

  Result context(std::string message) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(message));
  }

 private:
  std::variant<std::monostate, Error> error_;
};

using Status = Result<void>;

// Shows a path (bytes of the operating system) as text: bytes that are not
// valid UTF-8 become U+FFFD.
std::string display_lossy(std::string_view bytes);

}  // namespace quorvels

// Propagation helpers: evaluate `expr`; on failure return its error from the
// enclosing function (QR_TRY) or coroutine (QR_CO_TRY).
#define QR_CONCAT_INNER(a, b) a##b
#define QR_CONCAT(a, b) QR_CONCAT_INNER(a, b)
#define QR_TRY_IMPL(tmp, lhs, expr, ret)      \
  auto tmp = (expr);                          \
  if (!tmp.ok()) ret std::move(tmp).error();  \
  lhs = std::move(tmp).value()
#define QR_TRY(lhs, expr) QR_TRY_IMPL(QR_CONCAT(qr_try_, __LINE__), lhs, expr, return)
#define QR_CO_TRY(lhs, expr) QR_TRY_IMPL(QR_CONCAT(qr_try_, __LINE__), lhs, expr, co_return)
#define QR_TRY_STATUS(expr)                                         \
  do {                                                              \
    auto qr_status_ = (expr);                                       \
    if (!qr_status_.ok()) return std::move(qr_status_).error();     \
  } while (0)
#define QR_CO_TRY_STATUS(expr)                                      \
  do {                                                              \
    auto qr_status_ = (expr);                                       \
    if (!qr_status_.ok()) co_return std::move(qr_status_).error();  \
  } while (0)
