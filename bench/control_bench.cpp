// The control channel's per-chunk and per-line costs on the main thread.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "control/nearby_helper_output.hpp"
#include "control/nearby_helper_wire.hpp"

namespace {

using namespace nearby;

const std::string token = "123E4567-E89B-12D3-A456-426614174000";
const std::string requestId = "9A2F0C4E-1B3D-4E5F-8A6B-7C8D9E0F1A2B";

// A full read's worth of mixed commands, the last one cut off as reads usually are.
std::string fullChunk() {
  const std::vector<std::string> commands = {
      R"({"id":1,"method":"open"})",
      R"({"id":2,"method":"configure","token":")" + token + R"(","advertise":true,"scan":true})",
      R"({"id":3,"method":"respond","token":")" + token + R"(","requestId":")" + requestId +
          R"(","payload":"proof\/with-escapes\u00e9"})",
      R"({"id":4,"method":"close","token":")" + token + R"("})",
  };
  std::string chunk;
  for (std::size_t i = 0; chunk.size() < static_cast<std::size_t>(NearbyHelperWire::readBytes); ++i) {
    chunk += commands[i % commands.size()] + "\n";
  }
  chunk.resize(NearbyHelperWire::readBytes);
  return chunk;
}

void frameAndDecodeFullChunk(benchmark::State& state) {
  std::string text = fullChunk();
  Bytes chunk(text.begin(), text.end());
  std::int64_t commands = 0;
  for (auto _ : state) {
    NearbyHelperWire::Lines lines;
    auto framed = lines.receive(chunk);
    for (const Bytes& line : std::get<std::vector<Bytes>>(framed)) {
      auto decoded = NearbyHelperWire::command(line);
      benchmark::DoNotOptimize(decoded);
      ++commands;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
  state.SetItemsProcessed(commands);
}
BENCHMARK(frameAndDecodeFullChunk);

// A full read of the shortest command, more lines than one batch: the framer hands the chunk out
// in two batches.
void frameAndDecodeFullChunkOfOpens(benchmark::State& state) {
  std::string text;
  for (int id = 1; text.size() + 27 <= static_cast<std::size_t>(NearbyHelperWire::readBytes); ++id) {
    text += R"({"id":)" + std::to_string(id % 100) +
            R"(,"method":"open"})"
            "\n";
  }
  Bytes chunk(text.begin(), text.end());
  std::int64_t commands = 0;
  for (auto _ : state) {
    NearbyHelperWire::Lines lines;
    for (auto batch = std::get<std::vector<Bytes>>(lines.receive(chunk));; batch = lines.next()) {
      for (const Bytes& line : batch) {
        auto decoded = NearbyHelperWire::command(line);
        benchmark::DoNotOptimize(decoded);
        ++commands;
      }
      if (!lines.carrying()) break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(chunk.size()));
  state.SetItemsProcessed(commands);
}
BENCHMARK(frameAndDecodeFullChunkOfOpens);

void serialiseEventWithLargestPayload(benchmark::State& state) {
  std::string payload;
  while (payload.size() < 2048) payload += "proof/segment-";
  payload.resize(2048);
  JsonObject event{
      {"event", "onNearbyIdentity"},       {"token", token},     {"deviceId", requestId},
      {"challenge", std::string(64, 'a')}, {"payload", payload},
  };
  for (auto _ : state) {
    auto line = NearbyHelperOutput::serialise(event);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(serialiseEventWithLargestPayload);

}  // namespace
