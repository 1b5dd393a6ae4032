// Feeds arbitrary frames to the packet reader and checks the invariants its owners rely on.
//
// Input: a sequence of frames, each preceded by one length byte. The same frames go to a reader
// sized for challenges and one sized for responses. The whole input, when it is a sendable
// message, is also cut by a writer and must come back unchanged.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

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
  for (auto rest = input; !rest.empty();) {
    std::size_t length = std::min<std::size_t>(rest[0], rest.size() - 1);
    auto frame = rest.subspan(1, length);
    rest = rest.subspan(1 + length);
    challengeReader.feed(frame);
    responseReader.feed(frame);
  }
  checkWriterRoundTrip(input);
  return 0;
}
