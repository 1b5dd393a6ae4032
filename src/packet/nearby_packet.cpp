#include "packet/nearby_packet.hpp"

#include <algorithm>

namespace nearby::NearbyPacket {
namespace {

constexpr std::size_t minimumMtu = headerBytes + 1;

std::size_t bigEndian16(std::uint8_t high, std::uint8_t low) { return static_cast<std::size_t>(high) << 8 | low; }

void appendBigEndian16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Bytes of the sequence a lead byte starts, or 0 for a byte that can never lead.
std::size_t sequenceLength(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // continuation bytes, the overlong leads C0/C1, and F5..FF
}

bool isContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The second byte carries the remaining range limits: it rules out overlong three- and
// four-byte forms, the surrogates and everything above U+10FFFF.
bool secondByteAllowed(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return isContinuation(second);
  }
}

}  // namespace

std::optional<Writer> Writer::make(Bytes data, std::size_t mtu) {
  if (data.empty() || data.size() > maximumResponseBytes || mtu < minimumMtu) return std::nullopt;
  return Writer(std::move(data), mtu - headerBytes);
}

std::optional<Bytes> Writer::frame() const {
  if (offset_ >= data_.size()) return std::nullopt;
  // Comparing against what is left avoids overflow for an MTU near the size limit.
  std::size_t payload = std::min(capacity_, data_.size() - offset_);
  Bytes out;
  out.reserve(headerBytes + payload);
  appendBigEndian16(out, data_.size());
  appendBigEndian16(out, offset_);
  auto start = data_.begin() + static_cast<std::ptrdiff_t>(offset_);
  out.insert(out.end(), start, start + static_cast<std::ptrdiff_t>(payload));
  return out;
}

void Writer::accepted() {
  std::size_t remaining = data_.size() - offset_;
  offset_ += std::min(capacity_, remaining);
}

void Writer::setOffset(std::size_t offset) { offset_ = std::min(offset, data_.size()); }

Reader::Result Reader::receive(std::span<const std::uint8_t> frame) {
  auto refuse = [this]() -> Result {
    reset();
    return Failure::malformed;
  };
  if (frame.size() < minimumMtu) return refuse();
  std::size_t total = bigEndian16(frame[0], frame[1]);
  std::size_t offset = bigEndian16(frame[2], frame[3]);
  auto payload = frame.subspan(headerBytes);
  if (total == 0) return refuse();
  if (total > maximum_) return refuse();
  if (offset != bytes_.size()) return refuse();
  // Written as a sum: a changed total below the offset must not wrap around.
  if (offset + payload.size() > total) return refuse();
  if (expected_ != 0 && total != expected_) return refuse();

  expected_ = total;
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  if (bytes_.size() < expected_) return std::monostate{};
  Bytes message = std::move(bytes_);
  reset();
  return message;
}

void Reader::reset() {
  expected_ = 0;
  bytes_.clear();
}

AnyOrderReader::Result AnyOrderReader::receive(std::span<const std::uint8_t> frame) {
  auto refuse = [this]() -> Result {
    reset();
    return Failure::malformed;
  };
  if (frame.size() < minimumMtu) return refuse();
  const std::size_t total = bigEndian16(frame[0], frame[1]);
  const std::size_t offset = bigEndian16(frame[2], frame[3]);
  const auto payload = frame.subspan(headerBytes);
  const std::size_t length = payload.size();
  if (total == 0 || total > maximum_) return refuse();
  if (expected_ != 0 && total != expected_) return refuse();
  // Written as a sum: an offset past the total must not wrap around.
  if (offset + length > total) return refuse();

  const bool ends = offset + length == total;
  if (ends) {
    if (final_) return refuse();
    final_.emplace(offset, length);
    if (step_ != 0 && !finalFitsStep(step_)) return refuse();
  } else {
    if (step_ == 0) {
      step_ = length;
      if (final_ && !finalFitsStep(step_)) return refuse();
    }
    if (length != step_) return refuse();
  }
  // Without a step yet (only the final frame came), its offset is checked once one comes.
  if (step_ != 0 && offset % step_ != 0) return refuse();

  if (expected_ == 0) {
    expected_ = total;
    bytes_.assign(total, 0);
    arrived_.assign(total, false);
  }
  for (std::size_t index = offset; index < offset + length; ++index) {
    if (arrived_[index]) return refuse();
  }
  std::copy(payload.begin(), payload.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
  std::fill(arrived_.begin() + static_cast<std::ptrdiff_t>(offset),
            arrived_.begin() + static_cast<std::ptrdiff_t>(offset + length), true);
  held_ += length;
  if (held_ < expected_) return std::monostate{};
  Bytes message = std::move(bytes_);
  reset();
  return message;
}

bool AnyOrderReader::finalFitsStep(std::size_t step) const {
  const auto [offset, length] = *final_;
  return offset % step == 0 && length <= step;
}

void AnyOrderReader::reset() {
  expected_ = 0;
  held_ = 0;
  step_ = 0;
  final_.reset();
  bytes_.clear();
  arrived_.clear();
}

std::optional<Bytes> response(std::span<const std::uint8_t> challenge, std::string_view proof) {
  if (challenge.size() != challengeBytes) return std::nullopt;
  if (proof.empty() || proof.size() > maximumProofBytes) return std::nullopt;
  // The peer refuses a proof that is not UTF-8, so sending one would only look like success.
  if (!isValidUtf8(proof)) return std::nullopt;
  Bytes message(challenge.begin(), challenge.end());
  message.insert(message.end(), proof.begin(), proof.end());
  return message;
}

std::optional<std::string> proof(std::span<const std::uint8_t> message, std::span<const std::uint8_t> challenge) {
  if (challenge.size() != challengeBytes) return std::nullopt;
  if (message.size() <= challengeBytes || message.size() > maximumResponseBytes) return std::nullopt;
  if (!std::equal(challenge.begin(), challenge.end(), message.begin())) return std::nullopt;
  auto tail = message.subspan(challengeBytes);
  std::string text(tail.begin(), tail.end());
  if (text.empty() || !isValidUtf8(text)) return std::nullopt;
  return text;
}

bool isValidUtf8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    auto lead = static_cast<std::uint8_t>(text[index]);
    std::size_t length = sequenceLength(lead);
    if (length == 0 || length > text.size() - index) return false;
    if (length > 1) {
      if (!secondByteAllowed(lead, static_cast<std::uint8_t>(text[index + 1]))) return false;
      for (std::size_t next = 2; next < length; ++next) {
        if (!isContinuation(static_cast<std::uint8_t>(text[index + next]))) return false;
      }
    }
    index += length;
  }
  return true;
}

}  // namespace nearby::NearbyPacket
