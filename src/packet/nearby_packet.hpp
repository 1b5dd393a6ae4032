#pragma once

// The radio packet format: one message carried over several characteristic values (frames),
// and the challenge, response and proof layouts of the identity exchange.
//
// Frame: total length (2 bytes, big-endian), offset of this frame's payload in the message
// (2 bytes, big-endian), then one or more payload bytes.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.hpp"

namespace nearby::NearbyPacket {

inline constexpr std::size_t headerBytes = 4;
inline constexpr std::size_t challengeBytes = 32;
inline constexpr std::size_t maximumProofBytes = 2048;
inline constexpr std::size_t maximumResponseBytes = challengeBytes + maximumProofBytes;

enum class Failure { malformed };

// Cuts one message into frames of at most `mtu` bytes.
class Writer {
 public:
  // None for an empty message, one over maximumResponseBytes, or an MTU below 5.
  static std::optional<Writer> make(Bytes data, std::size_t mtu);

  // The frame starting at `offset`, or none once the whole message was taken.
  std::optional<Bytes> frame() const;
  // The peer has taken the current frame.
  void accepted();

  std::size_t offset() const { return offset_; }
  void setOffset(std::size_t offset);
  std::size_t capacity() const { return capacity_; }
  const Bytes& data() const { return data_; }

 private:
  Writer(Bytes data, std::size_t capacity) : data_(std::move(data)), capacity_(capacity) {}
  Bytes data_;
  std::size_t capacity_;
  std::size_t offset_ = 0;
};

// Checks incoming frames and reassembles the message.
class Reader {
 public:
  explicit Reader(std::size_t maximum) : maximum_(maximum) {}

  // The complete message, nothing (more frames to come), or malformed (reader is idle again).
  // A std::variant keeps the three outcomes apart without exceptions.
  using Result = std::variant<std::monostate, Bytes, Failure>;
  Result receive(std::span<const std::uint8_t> frame);
  void reset();

  std::size_t maximum() const { return maximum_; }
  std::size_t expected() const { return expected_; }
  std::size_t held() const { return bytes_.size(); }

 private:
  std::size_t maximum_;
  std::size_t expected_ = 0;
  Bytes bytes_;
};

// Reassembles a message whose frames may arrive in any order, as they do when a stack hands
// over notifications that came in on several bearers. Every byte of the message must come
// exactly once and every frame must lie on one grid: all frames but the one ending the message
// carry the same payload length (the sender's capacity) at an offset that is a multiple of it,
// and the final frame is no longer. So a frame that overlaps another, leaves a hole that no
// frame of the grid could fill, runs past the announced length or announces another one is
// malformed, as with Reader. Holds at most `maximum` bytes.
class AnyOrderReader {
 public:
  explicit AnyOrderReader(std::size_t maximum) : maximum_(maximum) {}

  using Result = Reader::Result;
  Result receive(std::span<const std::uint8_t> frame);
  void reset();

  std::size_t maximum() const { return maximum_; }
  std::size_t expected() const { return expected_; }
  std::size_t held() const { return held_; }

 private:
  // True when the final frame (already held) lies on a grid of `step`.
  bool finalFitsStep(std::size_t step) const;

  std::size_t maximum_;
  std::size_t expected_ = 0;
  std::size_t held_ = 0;
  // Payload length of every frame but the final one; 0 until such a frame came.
  std::size_t step_ = 0;
  // Offset and length of the frame that ends the message, once it came.
  std::optional<std::pair<std::size_t, std::size_t>> final_;
  // The message so far and which of its bytes have arrived; both `expected` long.
  Bytes bytes_;
  std::vector<bool> arrived_;
};

// The challenge followed by the UTF-8 proof; none for a challenge that is not 32 bytes or a
// proof of 0 or more than 2048 bytes or one that is not valid UTF-8 (the peer would refuse it).
std::optional<Bytes> response(std::span<const std::uint8_t> challenge, std::string_view proof);

// The proof text of a complete response that echoes `challenge`; none otherwise, including a
// proof that is empty or not valid UTF-8.
std::optional<std::string> proof(std::span<const std::uint8_t> message, std::span<const std::uint8_t> challenge);

// Strict UTF-8 validation (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace nearby::NearbyPacket
