// Cost of carrying the longest response message over characteristic values: cutting it into
// frames at the client's MTU and a typical negotiated MTU, and putting it back together.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "packet/nearby_packet.hpp"

namespace {

using namespace nearby;
using namespace nearby::NearbyPacket;

Bytes longestResponse() {
  Bytes challenge(challengeBytes);
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i * 13);
  auto message = response(challenge, std::string(maximumProofBytes, 'p'));
  if (!message) std::abort();
  return *message;
}

std::vector<Bytes> framesOf(const Bytes& message, std::size_t mtu) {
  auto writer = Writer::make(message, mtu);
  if (!writer) std::abort();
  std::vector<Bytes> frames;
  while (auto frame = writer->frame()) {
    frames.push_back(std::move(*frame));
    writer->accepted();
  }
  return frames;
}

void framing(benchmark::State& state) {
  const Bytes message = longestResponse();
  const auto mtu = static_cast<std::size_t>(state.range(0));
  std::size_t frames = 0;
  for (auto _ : state) {
    auto writer = Writer::make(message, mtu);
    while (auto frame = writer->frame()) {
      benchmark::DoNotOptimize(frame->data());
      writer->accepted();
      ++frames;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) / static_cast<double>(state.iterations()));
}
BENCHMARK(framing)->Name("frame_2080_byte_response")->ArgName("mtu")->Arg(20)->Arg(185);

void reassembly(benchmark::State& state) {
  const Bytes message = longestResponse();
  const std::vector<Bytes> frames = framesOf(message, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Reader reader(maximumResponseBytes);
    Reader::Result result;
    for (const Bytes& frame : frames) result = reader.receive(frame);
    auto* complete = std::get_if<Bytes>(&result);
    if (complete == nullptr || complete->size() != message.size()) {
      state.SkipWithError("reassembly did not complete");
      break;
    }
    benchmark::DoNotOptimize(complete->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(reassembly)->Name("reassemble_2080_byte_response")->ArgName("mtu")->Arg(20)->Arg(185);

// The same frames in reverse, the worst case for a reader that takes them in any order.
void anyOrderReassembly(benchmark::State& state) {
  const Bytes message = longestResponse();
  std::vector<Bytes> frames = framesOf(message, static_cast<std::size_t>(state.range(0)));
  std::reverse(frames.begin(), frames.end());
  for (auto _ : state) {
    AnyOrderReader reader(maximumResponseBytes);
    AnyOrderReader::Result result;
    for (const Bytes& frame : frames) result = reader.receive(frame);
    auto* complete = std::get_if<Bytes>(&result);
    if (complete == nullptr || *complete != message) {
      state.SkipWithError("reassembly did not complete");
      break;
    }
    benchmark::DoNotOptimize(complete->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(anyOrderReassembly)
    ->Name("reassemble_2080_byte_response_reversed")
    ->ArgName("mtu")
    ->Arg(20)
    ->Arg(185)
    ->Arg(512);

}  // namespace
