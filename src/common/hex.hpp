#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace nearby {

// Two lower-case hexadecimal digits per byte, no separators.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace nearby
