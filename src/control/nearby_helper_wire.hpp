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

// Cuts chunks of standard input into lines. It holds at most one chunk and one unterminated
// line, and hands out at most maximumBatch lines at a time: how the parent's writes were split
// into reads changes only how many batches a chunk makes, never whether its lines are taken.
class Lines {
 public:
  // Takes one chunk and returns its first complete, non-empty lines (at most maximumBatch) in
  // input order, without their newlines; the rest of the chunk is carried for next(). Fails,
  // keeping nothing of the chunk, when it is longer than readBytes, when it would make a line
  // longer than maximumLineBytes, or while the previous chunk is still carried.
  Result<std::vector<Bytes>> receive(std::span<const std::uint8_t> chunk);
  // The next lines of the carried chunk, at most maximumBatch.
  std::vector<Bytes> next();
  // Whether part of a chunk is still carried, so that next() may yield more lines.
  bool carrying() const { return carriedFrom_ < carried_.size(); }

  // Bytes of the current unterminated line: never a newline, never above maximumLineBytes.
  const Bytes& pending() const { return pending_; }
  // The input line numbers (from 1, empty lines counted) of the lines last returned.
  const std::vector<std::int64_t>& lineNumbers() const { return lineNumbers_; }
  // Why the last receive failed, naming the line, for diagnostics.
  const std::string& failure() const { return failure_; }

 private:
  Bytes pending_;
  Bytes carried_;
  std::size_t carriedFrom_ = 0;
  // Lines ended by a newline so far, empty ones included.
  std::int64_t linesEnded_ = 0;
  std::vector<std::int64_t> lineNumbers_;
  std::string failure_;
};

// Validates one line completely; decoding has no side effects and knows nothing of the program.
// On a failure, `why` (when given) receives a short reason, for diagnostics.
Result<Command> command(std::span<const std::uint8_t> line, std::string* why = nullptr);
Result<Command> command(std::string_view line, std::string* why = nullptr);

}  // namespace nearby::NearbyHelperWire
