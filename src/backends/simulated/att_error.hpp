#pragma once

#include <cstdint>
#include <optional>

#include "platform/ble.hpp"

namespace nearby::sim {

// The error a central sees when the peer answers a write with a non-zero ATT result; the code
// stays readable so scripted peers can check what the server answered.
ble::Error attError(std::uint8_t result);
std::optional<std::uint8_t> attErrorCode(const ble::Error& error);

}  // namespace nearby::sim
