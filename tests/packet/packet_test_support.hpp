#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "common/bytes.hpp"

namespace nearby::test {

// A message whose bytes differ from their neighbours, so a shifted slice never matches.
inline Bytes patternedMessage(std::size_t length) {
  Bytes message(length);
  for (std::size_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return message;
}

// A frame with an arbitrary header, for feeding readers frames no writer would make.
inline Bytes rawFrame(std::size_t total, std::size_t offset, const Bytes& payload) {
  Bytes frame{static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total & 0xFF),
              static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset & 0xFF)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

inline Bytes filled(std::size_t length, std::uint8_t value = 0x5A) { return Bytes(length, value); }

}  // namespace nearby::test
