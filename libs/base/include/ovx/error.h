// The error value and the one result type of every library and program.
//
// An Error is a message with an optional chain of causes: a caller that adds context wraps the
// lower error under its own message instead of flattening it, so the full story can be printed
// at the one place that reports it.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace ovx {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // This error's own message, without its causes.
  const std::string& message() const { return message_; }

  // The wrapped lower error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The message followed by every cause, each after ": ".
  std::string describe() const {
    std::string out = message_;
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
      out += ": ";
      out += c->message();
    }
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Either a value or an error: an Error (a message) or a library's own error type carrying a
// kind, never an HTTP status; the program maps kinds to what its users see. Deliberately small:
// has_value/value/error and moves.
//
// `if (result)` asks "no error". A Result<bool> has no such conversion, since it would read as
// the boolean answer: ask has_value() and then value().
template <typename T, typename E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const
    requires(!std::is_same_v<T, bool>)
  {
    return has_value();
  }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::make_shared<E>(std::move(error))) {}  // NOLINT

  bool has_value() const { return error_ == nullptr; }
  explicit operator bool() const { return has_value(); }
  const E& error() const { return *error_; }

 private:
  std::shared_ptr<E> error_;
};

}  // namespace ovx
