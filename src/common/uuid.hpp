#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secure_random.hpp"

namespace nearby {

// A 128-bit identifier, ordered and compared by value.
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A version-4 UUID from the kernel's secure random source.
  static Uuid random();
  // A version-4 UUID from `source`; from the kernel's source if that one fails.
  static Uuid random(const SecureRandom& source);
  // Accepts exactly 8-4-4-4-12 hexadecimal digits with hyphens, letters of either case.
  static std::optional<Uuid> parse(std::string_view text);
  // True when the text is a textual UUID; the text itself is never normalised by callers.
  static bool isTextual(std::string_view text) { return parse(text).has_value(); }

  // Canonical form: 36 characters, upper-case.
  std::string text() const;
  const Bytes& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace nearby
