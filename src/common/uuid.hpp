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

  // Spelt out: older libc++ (Xcode 13) has no <=> for std::array, which deletes a defaulted one.
  friend constexpr bool operator==(const Uuid& a, const Uuid& b) { return a.bytes_ == b.bytes_; }
  friend constexpr std::strong_ordering operator<=>(const Uuid& a, const Uuid& b) {
    for (std::size_t i = 0; i < a.bytes_.size(); ++i) {
      if (auto order = a.bytes_[i] <=> b.bytes_[i]; order != 0) return order;
    }
    return std::strong_ordering::equal;
  }

 private:
  Bytes bytes_{};
};

}  // namespace nearby
