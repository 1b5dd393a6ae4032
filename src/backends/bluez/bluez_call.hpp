#pragma once

// What a call to bluetoothd comes back with, as the proxies hand it on: a typed value, or the
// error bluetoothd (or the bus) answered with.

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "platform/ble.hpp"

namespace nearby::bluez {

struct BusError {
  std::string name;
  std::string message;

  // `fallback` stands in for an error without a name.
  ble::Error toError(const char* fallback) const {
    return name.empty() ? ble::Error{fallback} : ble::Error{name + ": " + message};
  }
};

// The error of an answer that came but could not be read.
inline constexpr const char* unreadableReply = "nearby.Error.UnreadableReply";

// A call without a value of its own answers with `Outcome<>`.
template <class Value = std::monostate>
class Outcome {
 public:
  Outcome(Value value) : state_(std::move(value)) {}
  Outcome(BusError error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<Value>(state_); }
  const Value& value() const { return std::get<Value>(state_); }
  const BusError& error() const { return std::get<BusError>(state_); }

 private:
  std::variant<Value, BusError> state_;
};

// Runs once per call, never inside the call that made it.
template <class Value = std::monostate>
using OnReply = std::function<void(const Outcome<Value>&)>;

}  // namespace nearby::bluez
