#pragma once

#include <cstdint>
#include <vector>

namespace nearby {

// Owned, growable byte buffer: messages, frames, chunks and lines.
using Bytes = std::vector<std::uint8_t>;

}  // namespace nearby
