#pragma once

// Errors are values: every operation that can fail returns Result<T>, shaped
// like std::expected<T, Error>. An error's text is what users and logs see:
// it begins with a lower-case word, and a wrapping error keeps the inner text
// after its own prefix ("failed to create GCM: <inner>").

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tolvar {

// Coarse kinds, for callers that must tell failures apart (a read that timed
// out is retried, one that hit the end of the stream is not).
enum class Errc {
  failed,     // anything without a more specific kind
  timeout,    // a deadline passed
  cancelled,  // a cancellation token fired
  closed,     // the peer or the object is closed / end of stream
  invalid,    // malformed or out-of-bounds input
  forbidden,  // refused by a peer (for example an HTTP 403)
  full,       // a bounded buffer has no room now: back-pressure, not a failure of the peer
  refused,    // nobody listens there: a connect answered by a reset
};

class Error {
 public:
  explicit Error(std::string text, Errc code = Errc::failed)
      : text_(std::move(text)), code_(code) {}

  const std::string& text() const noexcept { return text_; }
  Errc code() const noexcept { return code_; }

  // A new error whose text is `prefix` followed by this error's text; the
  // kind is kept so that callers can still tell a timeout from a refusal.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + text_, code_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  Errc code_;
};

// Error built from a fmt template: errorf("unexpected status {}", code).
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
Error errorf(Errc code, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), code);
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!ok()); return std::get<1>(state_); }
  Error&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { assert(!ok()); return error_; }
  Error&& error() && { assert(!ok()); return std::move(error_); }

 private:
  Error error_{""};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status success() { return {}; }

}  // namespace tolvar

template <>
struct fmt::formatter<tolvar::Error> : fmt::formatter<std::string_view> {
  auto format(const tolvar::Error& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
