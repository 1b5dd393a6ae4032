#pragma once

#include <cstdint>
#include <functional>

#include "common/bytes.hpp"

namespace nearby {

// One result of reading standard input: the count `read` returned and the bytes it read.
// A negative count is a read failure, 0 the end of input; either way `bytes` is empty.
struct ReadResult {
  std::int64_t count = 0;
  Bytes bytes;
  // The errno of a failed read.
  int error = 0;
};

// Reads `fd` in chunks of up to NearbyHelperWire::readBytes until the end of input or a
// failure, retrying interrupted reads. Each result goes to `handle`, which returns only once
// the result was completely handled, so nothing more is read while a chunk is being executed.
void readInput(int fd, const std::function<void(const ReadResult&)>& handle);

}  // namespace nearby
