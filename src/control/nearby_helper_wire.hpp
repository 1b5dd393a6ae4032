#pragma once

// The control channel's input side: the channel limits, the framer that cuts standard-input
// chunks into lines, and the strict decoder that turns one line into a command.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.hpp"

namespace nearby::NearbyHelperWire {

// Every limit is hard: exceeding one ends the process with status 1.
inline constexpr std::int64_t maximumLineBytes = 16384;
inline constexpr std::int64_t readBytes = 4096;
inline constexpr std::int64_t maximumBatch = 128;
inline constexpr std::int64_t maximumOutputBytes = 65536;
inline constexpr std::int64_t maximumOutputRecords = 256;

// Largest integer a double holds exactly; ids above it could not round-trip through JSON readers.
inline constexpr std::int64_t maximumId = 9007199254740991;
// Longest proof text, in UTF-8 bytes; the radio can carry no more in one response.
inline constexpr std::size_t maximumPayloadBytes = 2048;

enum class Failure { malformed };

// Either the value or the reason it could not be produced.
template <class Value>
using Result = std::variant<Value, Failure>;

enum class Method { open, configure, respond, close };

std::string_view rawValue(Method method);
std::optional<Method> methodNamed(std::string_view raw);

struct Command {
  std::int64_t id = 0;
  Method method = Method::open;
  // Present for every method but open.
  std::optional<std::string> token;
  // Both present exactly for configure.
  std::optional<bool> advertise;
  std::optional<bool> scan;
  // Present exactly for respond.
  std::optional<std::string> requestId;
  // Only for respond, and only when the parent sent a text.
  std::optional<std::string> payload;

  bool operator==(const Command&) const = default;
};

// Cuts chunks of standard input into lines; holds at most one unterminated line between chunks.
class Lines {
 public:
  // The complete, non-empty lines of the chunk in input order, without their newlines.
  Result<std::vector<Bytes>> receive(std::span<const std::uint8_t> chunk);

  // Bytes of the current unterminated line: never a newline, never above maximumLineBytes.
  const Bytes& pending() const { return pending_; }

 private:
  Bytes pending_;
};

// Validates one line completely; decoding has no side effects and knows nothing of the program.
Result<Command> command(std::span<const std::uint8_t> line);
Result<Command> command(std::string_view line);

}  // namespace nearby::NearbyHelperWire
