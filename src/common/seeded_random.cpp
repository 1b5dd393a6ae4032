#include "common/seeded_random.hpp"

#include <memory>
#include <random>

namespace nearby {

SecureRandom seededRandom(std::uint64_t seed) {
  auto generator = std::make_shared<std::mt19937_64>(seed);
  return [generator](std::span<std::uint8_t> buffer) {
    for (auto& byte : buffer) byte = static_cast<std::uint8_t>((*generator)() >> 56);
    return true;
  };
}

}  // namespace nearby
