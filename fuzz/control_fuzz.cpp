// Feeds arbitrary standard-input bytes through the line framer and the command decoder and
// checks what the program relies on.
//
// Input: the bytes as a parent would write them. They are framed twice, in the largest chunks
// the reader delivers and in varying smaller ones; every line the framer returns is decoded, and
// the whole input is also decoded as one line.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/uuid.hpp"
#include "control/nearby_helper_wire.hpp"

namespace {

using namespace nearby;
using namespace nearby::NearbyHelperWire;

void require(bool condition) {
  if (!condition) std::abort();
}

bool hasNewline(std::span<const std::uint8_t> bytes) {
  return std::find(bytes.begin(), bytes.end(), std::uint8_t{'\n'}) != bytes.end();
}

// A decoded command always satisfies the presence rules of its method.
void checkCommand(const Command& command) {
  require(command.id >= 1 && command.id <= maximumId);
  bool tokenRequired = command.method != Method::open;
  require(command.token.has_value() == tokenRequired);
  if (command.token) require(Uuid::isTextual(*command.token));
  bool configure = command.method == Method::configure;
  require(command.advertise.has_value() == configure && command.scan.has_value() == configure);
  bool respond = command.method == Method::respond;
  require(command.requestId.has_value() == respond);
  if (command.requestId) require(Uuid::isTextual(*command.requestId));
  if (command.payload) require(respond && command.payload->size() <= maximumPayloadBytes);
}

void decode(std::span<const std::uint8_t> line) {
  auto result = command(line);
  if (auto* decoded = std::get_if<Command>(&result)) {
    require(!line.empty() && line.size() <= static_cast<std::size_t>(maximumLineBytes));
    checkCommand(*decoded);
  }
}

// Frames the input in chunks of the sizes `nextSize` picks, as the program would (each chunk
// taken whole, batch by batch), until the framer fails (the process would end there).
template <class SizePicker>
void frame(std::span<const std::uint8_t> input, SizePicker nextSize) {
  Lines lines;
  while (!input.empty()) {
    std::size_t size = std::min(nextSize(), input.size());
    auto chunk = input.first(size);
    input = input.subspan(size);

    Bytes before = lines.pending();
    auto result = lines.receive(chunk);
    if (std::holds_alternative<Failure>(result)) return;
    require(chunk.size() <= static_cast<std::size_t>(readBytes));

    // The chunk's lines come a batch at a time, the rest of the chunk carried to the next.
    std::vector<Bytes> found;
    for (auto batch = std::get<std::vector<Bytes>>(result);; batch = lines.next()) {
      require(batch.size() <= static_cast<std::size_t>(maximumBatch));
      require(lines.lineNumbers().size() == batch.size());
      found.insert(found.end(), batch.begin(), batch.end());
      if (!lines.carrying()) break;
      require(batch.size() == static_cast<std::size_t>(maximumBatch));
    }
    const Bytes& pending = lines.pending();
    require(pending.size() <= static_cast<std::size_t>(maximumLineBytes) && !hasNewline(pending));

    // No byte is lost or invented: the old pending bytes and the chunk, without newlines, are
    // the returned lines followed by the new pending bytes.
    Bytes expected = before;
    std::copy_if(chunk.begin(), chunk.end(), std::back_inserter(expected),
                 [](std::uint8_t byte) { return byte != '\n'; });
    Bytes actual;
    for (const Bytes& line : found) {
      require(!line.empty() && line.size() <= static_cast<std::size_t>(maximumLineBytes));
      require(!hasNewline(line));
      actual.insert(actual.end(), line.begin(), line.end());
    }
    actual.insert(actual.end(), pending.begin(), pending.end());
    require(actual == expected);

    for (const Bytes& line : found) decode(line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);

  frame(input, [] { return static_cast<std::size_t>(readBytes); });

  // Sizes from 1 to one past the largest chunk, so over-long chunks are tried as well.
  std::uint32_t state = static_cast<std::uint32_t>(size) * 2654435761u + 1;
  frame(input, [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<std::size_t>(1 + (state >> 8) % (readBytes + 1));
  });

  decode(input);
  return 0;
}
