#include "support/sim/frames.hpp"

#include <algorithm>

namespace nearby::sim {
namespace {
constexpr std::size_t headerBytes = 4;

std::uint16_t readUint16(const Bytes& bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
}  // namespace

Bytes frame(std::uint16_t total, std::uint16_t offset, std::span<const std::uint8_t> payload) {
  Bytes bytes{static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
              static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

std::vector<Bytes> framesOf(const Bytes& message, std::size_t mtu) {
  std::vector<Bytes> frames;
  std::size_t chunk = mtu - headerBytes;
  for (std::size_t offset = 0; offset < message.size(); offset += chunk) {
    auto length = std::min(chunk, message.size() - offset);
    frames.push_back(frame(static_cast<std::uint16_t>(message.size()), static_cast<std::uint16_t>(offset),
                           std::span(message).subspan(offset, length)));
  }
  return frames;
}

std::optional<Bytes> messageOf(const std::vector<Bytes>& frames) {
  Bytes message;
  std::optional<std::uint16_t> total;
  for (const auto& bytes : frames) {
    if (bytes.size() <= headerBytes) return std::nullopt;
    auto frameTotal = readUint16(bytes, 0);
    if ((total && frameTotal != *total) || readUint16(bytes, 2) != message.size()) return std::nullopt;
    total = frameTotal;
    message.insert(message.end(), bytes.begin() + headerBytes, bytes.end());
    if (message.size() > *total) return std::nullopt;
    if (message.size() == *total) return message;
  }
  return std::nullopt;
}

}  // namespace nearby::sim
