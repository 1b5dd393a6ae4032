#pragma once

// The radio's frame layout written out byte by byte — total length and payload offset, both two
// bytes big-endian, then the payload — independently of the packet unit, so tests built on it
// do not take that unit's word for what a frame is.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"

namespace nearby::sim {

Bytes frame(std::uint16_t total, std::uint16_t offset, std::span<const std::uint8_t> payload);
// The message cut into frames of at most `mtu` bytes (mtu above 4).
std::vector<Bytes> framesOf(const Bytes& message, std::size_t mtu);
// The first message the frames complete, read strictly in order; none if they never complete
// one or disagree on the total length or the offsets.
std::optional<Bytes> messageOf(const std::vector<Bytes>& frames);

}  // namespace nearby::sim
