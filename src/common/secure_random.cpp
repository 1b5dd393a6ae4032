#include "common/secure_random.hpp"

#include <algorithm>
#include <cerrno>

// getentropy on Apple platforms, getrandom elsewhere.
#include <sys/random.h>

namespace nearby {

#ifdef __APPLE__
bool fillSecureRandom(std::span<std::uint8_t> buffer) {
  // getentropy hands out at most 256 bytes a call and never returns a short fill.
  constexpr std::size_t maximumStep = 256;
  for (std::size_t filled = 0; filled < buffer.size();) {
    std::size_t step = std::min(maximumStep, buffer.size() - filled);
    if (getentropy(buffer.data() + filled, step) != 0) return false;
    filled += step;
  }
  return true;
}
#else
bool fillSecureRandom(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}
#endif

}  // namespace nearby
