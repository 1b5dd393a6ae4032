#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "packet/nearby_packet.hpp"
#include "packet_test_support.hpp"

namespace nearby::NearbyPacket {
namespace {

using test::filled;
using test::patternedMessage;
using test::rawFrame;

bool isMalformed(const AnyOrderReader::Result& result) {
  return std::holds_alternative<Failure>(result) && std::get<Failure>(result) == Failure::malformed;
}
bool isPending(const AnyOrderReader::Result& result) { return std::holds_alternative<std::monostate>(result); }

void expectIdle(const AnyOrderReader& reader) {
  EXPECT_EQ(reader.expected(), 0u);
  EXPECT_EQ(reader.held(), 0u);
}

std::vector<Bytes> framesOf(const Bytes& message, std::size_t mtu) {
  auto writer = Writer::make(message, mtu);
  std::vector<Bytes> frames;
  while (auto frame = writer->frame()) {
    frames.push_back(*frame);
    writer->accepted();
  }
  return frames;
}

// Feeds the frames in the given order; every frame but the last must leave the reader pending,
// and the last must complete `message`.
void expectReassembled(AnyOrderReader& reader, const std::vector<Bytes>& frames, const std::vector<std::size_t>& order,
                       const Bytes& message) {
  std::size_t held = 0;
  for (std::size_t index = 0; index + 1 < order.size(); ++index) {
    const Bytes& frame = frames[order[index]];
    ASSERT_TRUE(isPending(reader.receive(frame))) << "frame " << order[index] << " at position " << index;
    held += frame.size() - headerBytes;
    EXPECT_EQ(reader.held(), held);
    EXPECT_EQ(reader.expected(), message.size());
  }
  auto result = reader.receive(frames[order.back()]);
  ASSERT_TRUE(std::holds_alternative<Bytes>(result));
  EXPECT_EQ(std::get<Bytes>(result), message);
  expectIdle(reader);
}

TEST(AnyOrderReader, ReassemblesEveryOrderOfAFewFrames) {
  struct Case {
    std::size_t length;
    std::size_t mtu;
    std::size_t frames;
  };
  // A 2048-byte proof at BlueZ's largest notification, and small messages at a 20-byte MTU.
  for (const Case& c : {Case{2080, 512, 5}, Case{33, 20, 3}, Case{32, 20, 2}, Case{100, 185, 1}, Case{10, 5, 10}}) {
    SCOPED_TRACE(testing::Message() << c.length << " bytes at MTU " << c.mtu);
    Bytes message = patternedMessage(c.length);
    auto frames = framesOf(message, c.mtu);
    ASSERT_EQ(frames.size(), c.frames);
    std::vector<std::size_t> order(frames.size());
    std::iota(order.begin(), order.end(), 0);
    // Ten frames have 3.6 million orders: a seeded sample of them does.
    if (frames.size() > 6) {
      std::mt19937 random(20261218);
      for (int round = 0; round < 200; ++round) {
        std::shuffle(order.begin(), order.end(), random);
        AnyOrderReader reader(maximumResponseBytes);
        expectReassembled(reader, frames, order, message);
      }
      continue;
    }
    // One reader for all orders: completing a message leaves it ready for the next.
    AnyOrderReader reader(maximumResponseBytes);
    do {
      expectReassembled(reader, frames, order, message);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

TEST(AnyOrderReader, TakesInOrderFramesOfEveryMtu) {
  for (std::size_t length : {1u, 33u, 2080u}) {
    Bytes message = patternedMessage(length);
    for (std::size_t mtu = 5; mtu <= 600; ++mtu) {
      SCOPED_TRACE(testing::Message() << length << " bytes at MTU " << mtu);
      auto frames = framesOf(message, mtu);
      std::vector<std::size_t> order(frames.size());
      std::iota(order.begin(), order.end(), 0);
      AnyOrderReader reader(maximumResponseBytes);
      expectReassembled(reader, frames, order, message);
      // And backwards, which puts the short final frame first.
      std::reverse(order.begin(), order.end());
      expectReassembled(reader, frames, order, message);
    }
  }
}

TEST(AnyOrderReader, ManyFramesInSeededRandomOrders) {
  Bytes message = patternedMessage(maximumResponseBytes);
  auto frames = framesOf(message, 20);
  ASSERT_EQ(frames.size(), 130u);
  std::vector<std::size_t> order(frames.size());
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 random(7);
  AnyOrderReader reader(maximumResponseBytes);
  for (int round = 0; round < 50; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    expectReassembled(reader, frames, order, message);
  }
}

TEST(AnyOrderReader, TheLargestAnnouncedLengthIsTheMaximum) {
  AnyOrderReader reader(32);
  auto result = reader.receive(rawFrame(32, 0, filled(32)));
  ASSERT_TRUE(std::holds_alternative<Bytes>(result));
  EXPECT_EQ(std::get<Bytes>(result), filled(32));
  EXPECT_TRUE(isMalformed(reader.receive(rawFrame(33, 0, filled(16)))));
}

// Each case puts the reader in a state with `before`, then `frame` must be refused.
struct RefusalCase {
  const char* name;
  std::vector<Bytes> before;
  Bytes frame;
};

class AnyOrderReaderRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(AnyOrderReaderRefusal, FailsAndReturnsToIdle) {
  const RefusalCase& c = GetParam();
  AnyOrderReader reader(64);
  for (const Bytes& frame : c.before) ASSERT_TRUE(isPending(reader.receive(frame)));
  EXPECT_TRUE(isMalformed(reader.receive(c.frame)));
  expectIdle(reader);

  // Idle again: a fresh message is taken, whatever the refused one had announced.
  Bytes message = patternedMessage(40);
  auto frames = framesOf(message, 20);
  expectReassembled(reader, frames, {2, 0, 1}, message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnyOrderReaderRefusal,
    testing::Values(
        RefusalCase{"HeaderOnly", {}, Bytes{0, 8, 0, 0}}, RefusalCase{"TotalZero", {}, rawFrame(0, 0, filled(4))},
        RefusalCase{"TotalAboveMaximum", {}, rawFrame(65, 0, filled(16))},
        RefusalCase{"OffsetPastTheTotal", {}, rawFrame(20, 30, filled(1))},
        RefusalCase{"PayloadPastTheTotal", {rawFrame(20, 0, filled(16))}, rawFrame(20, 16, filled(8))},
        RefusalCase{"TotalChanges", {rawFrame(48, 0, filled(16))}, rawFrame(47, 16, filled(16))},
        RefusalCase{"SameFrameTwice", {rawFrame(48, 16, filled(16))}, rawFrame(48, 16, filled(16))},
        RefusalCase{"FinalFrameTwice", {rawFrame(48, 32, filled(16))}, rawFrame(48, 32, filled(16))},
        RefusalCase{"TwoFramesEndTheMessage", {rawFrame(48, 32, filled(16))}, rawFrame(48, 16, filled(32))},
        RefusalCase{"OverlapsOffTheGrid", {rawFrame(48, 0, filled(16))}, rawFrame(48, 8, filled(16))},
        RefusalCase{"ShorterFrameLeavesAGap", {rawFrame(48, 0, filled(16))}, rawFrame(48, 16, filled(8))},
        RefusalCase{"LongerFrameOverlaps", {rawFrame(48, 0, filled(16))}, rawFrame(48, 16, filled(20))},
        RefusalCase{"GapBeforeTheNextFrame", {rawFrame(60, 0, filled(16))}, rawFrame(60, 20, filled(16))},
        RefusalCase{"FinalFrameLongerThanTheOthers", {rawFrame(40, 0, filled(16))}, rawFrame(40, 16, filled(24))},
        RefusalCase{"FinalFrameOffTheGridOfALaterFrame", {rawFrame(40, 30, filled(10))}, rawFrame(40, 0, filled(20))},
        RefusalCase{"FinalFrameLongerThanALaterStep", {rawFrame(40, 30, filled(10))}, rawFrame(40, 0, filled(6))},
        RefusalCase{"FinalFrameOffTheGridOfEarlierFrames", {rawFrame(48, 0, filled(16))}, rawFrame(48, 40, filled(8))}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(AnyOrderReader, AShortFinalFrameCompletesTheMessage) {
  AnyOrderReader reader(64);
  ASSERT_TRUE(isPending(reader.receive(rawFrame(20, 0, filled(16, 1)))));
  auto result = reader.receive(rawFrame(20, 16, filled(4, 2)));
  ASSERT_TRUE(std::holds_alternative<Bytes>(result));
  Bytes expected = filled(16, 1);
  Bytes tail = filled(4, 2);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(std::get<Bytes>(result), expected);
}

TEST(AnyOrderReader, ResetDropsAPartialMessage) {
  AnyOrderReader reader(64);
  ASSERT_TRUE(isPending(reader.receive(rawFrame(48, 16, filled(16)))));
  reader.reset();
  expectIdle(reader);
  // The frame that was held may come again: it belongs to a new message now.
  EXPECT_TRUE(isPending(reader.receive(rawFrame(48, 16, filled(16)))));
}

}  // namespace
}  // namespace nearby::NearbyPacket
