#pragma once

// Failures are values in the GUI's data layer too: every asynchronous
// operation hands its callback a Result<T>. A failure keeps the service's own
// message (what the screens show) and, where known, the HTTP status and the
// service's error code so that callers can tell a refused refresh token from
// a network outage.

#include <QString>

#include <cassert>
#include <functional>
#include <utility>
#include <variant>

namespace skiv {

struct Failure {
  QString message;
  int status = 0;   // HTTP status, 0 when no reply arrived
  QString code;     // the service's error code, when it sent one

  // The form used when a failure is put into another message.
  QString text() const { return QStringLiteral("Exception: ") + message; }

  friend bool operator==(const Failure&, const Failure&) = default;
};

// Result<void> would need a specialisation; operations without a value
// return Result<Done>.
struct Done {
  friend bool operator==(Done, Done) { return true; }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  const T& operator*() const& { return value(); }
  const T* operator->() const { return &value(); }

  const Failure& failure() const& { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

inline Failure failure(QString message, int status = 0, QString code = {}) {
  return Failure{std::move(message), status, std::move(code)};
}

template <typename T>
using Callback = std::function<void(Result<T>)>;

}  // namespace skiv
