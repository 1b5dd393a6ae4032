#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace nearby {

// Fills the buffer from the kernel's cryptographically secure source; false if it could not.
bool fillSecureRandom(std::span<std::uint8_t> buffer);

// Injected where a failing source must be testable.
using SecureRandom = std::function<bool(std::span<std::uint8_t>)>;

}  // namespace nearby
