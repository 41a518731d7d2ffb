// Either a value or an OVXError: what every fallible operation of the security core returns.
//
// Deliberately without a conversion to bool: for OVXResult<bool> that would read as the
// checked answer while meaning "no error". Ask has_value() and then value().
#pragma once

#include <utility>
#include <variant>

#include "ovx/tessary/error.h"

namespace ovx::tessary {

template <typename T>
class [[nodiscard]] OVXResult {
 public:
  OVXResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}          // NOLINT: implicit by design
  OVXResult(OVXError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }

  // Requires has_value().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Requires !has_value().
  const OVXError& error() const& { return std::get<1>(v_); }
  OVXError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, OVXError> v_;
};

}  // namespace ovx::tessary
