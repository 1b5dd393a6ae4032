// Feeds arbitrary frames to the packet reader and checks the invariants its owners rely on.
//
// Input: a sequence of frames, each preceded by one length byte. The same frames go to a reader
// sized for challenges, one sized for responses, and an any-order reader sized for responses.
// The whole input, when it is a sendable message, is also cut by a writer and must come back
// unchanged, in order through a reader and in an order chosen by the input through an any-order
// reader.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>
#include <vector>

#include "packet/nearby_packet.hpp"

namespace {

using namespace nearby;
using namespace nearby::NearbyPacket;

void require(bool condition) {
  if (!condition) std::abort();
}

// A reader together with an independent record of what it should be holding.
class CheckedReader {
 public:
  explicit CheckedReader(std::size_t maximum) : reader_(maximum) {}

  void feed(std::span<const std::uint8_t> frame) {
    auto result = reader_.receive(frame);
    if (std::holds_alternative<Failure>(result)) {
      require(isIdle());
      shadow_.clear();
      return;
    }
    // Accepted frames always carry a header and at least one payload byte.
    require(frame.size() > headerBytes);
    std::size_t announced = static_cast<std::size_t>(frame[0]) << 8 | frame[1];
    shadow_.insert(shadow_.end(), frame.begin() + headerBytes, frame.end());

    if (auto* message = std::get_if<Bytes>(&result)) {
      require(message->size() == announced);
      require(message->size() <= reader_.maximum());
      require(*message == shadow_);
      require(isIdle());
      shadow_.clear();
      return;
    }
    require(reader_.expected() == announced);
    require(reader_.expected() <= reader_.maximum());
    require(reader_.held() < reader_.expected());
    require(reader_.held() == shadow_.size());
  }

 private:
  bool isIdle() const { return reader_.expected() == 0 && reader_.held() == 0; }

  Reader reader_;
  Bytes shadow_;
};

// The any-order reader, checked against the frames it took since it was last idle.
class CheckedAnyOrderReader {
 public:
  explicit CheckedAnyOrderReader(std::size_t maximum) : reader_(maximum) {}

  void feed(std::span<const std::uint8_t> frame) {
    auto result = reader_.receive(frame);
    if (std::holds_alternative<Failure>(result)) {
      require(isIdle());
      taken_.clear();
      return;
    }
    require(frame.size() > headerBytes);
    std::size_t announced = static_cast<std::size_t>(frame[0]) << 8 | frame[1];
    std::size_t offset = static_cast<std::size_t>(frame[2]) << 8 | frame[3];
    // Every byte comes once: no frame taken before starts at the same place.
    require(taken_.emplace(offset, Bytes(frame.begin() + headerBytes, frame.end())).second);

    if (auto* message = std::get_if<Bytes>(&result)) {
      require(message->size() == announced);
      require(message->size() <= reader_.maximum());
      // The taken frames, put side by side by offset, tile the message exactly.
      Bytes tiled;
      for (const auto& [at, payload] : taken_) {
        require(at == tiled.size());
        tiled.insert(tiled.end(), payload.begin(), payload.end());
      }
      require(*message == tiled);
      require(isIdle());
      taken_.clear();
      return;
    }
    std::size_t held = 0;
    for (const auto& [at, payload] : taken_) held += payload.size();
    require(reader_.expected() == announced);
    require(reader_.expected() <= reader_.maximum());
    require(reader_.held() == held);
    require(reader_.held() < reader_.expected());
  }

 private:
  bool isIdle() const { return reader_.expected() == 0 && reader_.held() == 0; }

  AnyOrderReader reader_;
  std::map<std::size_t, Bytes> taken_;
};

// The writer's frames in an order the input chooses (a rotation, maybe reversed) come back whole.
void checkAnyOrderRoundTrip(std::span<const std::uint8_t> input) {
  if (input.empty() || input.size() > maximumResponseBytes) return;
  std::size_t mtu = headerBytes + 1 + input.back();
  auto writer = Writer::make(Bytes(input.begin(), input.end()), mtu);
  require(writer.has_value());
  std::vector<Bytes> frames;
  while (auto frame = writer->frame()) {
    frames.push_back(*frame);
    writer->accepted();
  }
  std::rotate(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(input.front() % frames.size()),
              frames.end());
  if (input.front() & 0x80) std::reverse(frames.begin(), frames.end());
  AnyOrderReader reader(maximumResponseBytes);
  for (std::size_t index = 0; index < frames.size(); ++index) {
    auto result = reader.receive(frames[index]);
    if (index + 1 < frames.size()) {
      require(std::holds_alternative<std::monostate>(result));
    } else {
      auto* message = std::get_if<Bytes>(&result);
      require(message && std::equal(message->begin(), message->end(), input.begin(), input.end()));
    }
  }
}

void checkWriterRoundTrip(std::span<const std::uint8_t> input) {
  if (input.empty() || input.size() > maximumResponseBytes) return;
  std::size_t mtu = headerBytes + 1 + input.back();
  auto writer = Writer::make(Bytes(input.begin(), input.end()), mtu);
  require(writer.has_value());
  Reader reader(maximumResponseBytes);
  while (auto frame = writer->frame()) {
    require(frame->size() <= mtu);
    auto result = reader.receive(*frame);
    writer->accepted();
    if (auto* message = std::get_if<Bytes>(&result)) {
      require(!writer->frame());
      require(std::equal(message->begin(), message->end(), input.begin(), input.end()));
      return;
    }
    require(std::holds_alternative<std::monostate>(result));
  }
  require(false);  // the writer ran out before the reader completed the message
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  CheckedReader challengeReader(challengeBytes);
  CheckedReader responseReader(maximumResponseBytes);
  CheckedAnyOrderReader anyOrderReader(maximumResponseBytes);
  for (auto rest = input; !rest.empty();) {
    std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
    auto frame = rest.subspan(1, length);
    rest = rest.subspan(1 + length);
    challengeReader.feed(frame);
    responseReader.feed(frame);
    anyOrderReader.feed(frame);
  }
  checkWriterRoundTrip(input);
  checkAnyOrderRoundTrip(input);
  return 0;
}
