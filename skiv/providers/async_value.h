#pragma once

// The state of a value computed in the background: loading, a value, or an
// error. A reload is loading *with* the previous value, and a failed reload
// is an error that still carries it, so a screen can keep showing what it
// had. Immutable; every change makes a new one.

#include <optional>
#include <utility>

#include "skiv/backend/result.h"

namespace skiv {

template <typename T>
class AsyncValue {
 public:
  enum class Kind { loading, data, error };

  static AsyncValue loading(std::optional<T> previous = std::nullopt) {
    return AsyncValue(Kind::loading, std::move(previous), std::nullopt);
  }
  static AsyncValue data(T value) { return AsyncValue(Kind::data, std::move(value), std::nullopt); }
  static AsyncValue error(Failure failure, std::optional<T> previous = std::nullopt) {
    return AsyncValue(Kind::error, std::move(previous), std::move(failure));
  }

  Kind kind() const noexcept { return kind_; }
  bool isLoading() const noexcept { return kind_ == Kind::loading; }
  bool hasError() const noexcept { return kind_ == Kind::error; }
  // True for data, and for a reload or failed reload that kept a value.
  bool hasValue() const noexcept { return value_.has_value(); }
  const T& value() const { return *value_; }
  const std::optional<T>& valueOrNull() const noexcept { return value_; }
  const std::optional<Failure>& error() const noexcept { return error_; }

 private:
  AsyncValue(Kind kind, std::optional<T> value, std::optional<Failure> error)
      : kind_(kind), value_(std::move(value)), error_(std::move(error)) {}

  Kind kind_;
  std::optional<T> value_;
  std::optional<Failure> error_;
};

}  // namespace skiv
