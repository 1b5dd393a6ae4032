#include "backends/simulated/att_error.hpp"

#include <cstdio>
#include <string_view>

namespace nearby::sim {
namespace {
constexpr std::string_view prefix = "ATT error 0x";
}

ble::Error attError(std::uint8_t result) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(result));
  return ble::Error{std::string(prefix) + digits};
}

std::optional<std::uint8_t> attErrorCode(const ble::Error& error) {
  std::string_view message = error.message;
  if (message.size() != prefix.size() + 2 || !message.starts_with(prefix)) return std::nullopt;
  unsigned value = 0;
  for (char digit : message.substr(prefix.size())) {
    value <<= 4;
    if (digit >= '0' && digit <= '9') value |= static_cast<unsigned>(digit - '0');
    else if (digit >= 'A' && digit <= 'F') value |= static_cast<unsigned>(digit - 'A' + 10);
    else return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace nearby::sim
