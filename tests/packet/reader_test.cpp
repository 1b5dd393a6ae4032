#include <gtest/gtest.h>

#include <vector>

#include "packet/nearby_packet.hpp"
#include "packet_test_support.hpp"

namespace nearby::NearbyPacket {
namespace {

using test::filled;
using test::patternedMessage;
using test::rawFrame;

bool isMalformed(const Reader::Result& result) {
  return std::holds_alternative<Failure>(result) && std::get<Failure>(result) == Failure::malformed;
}
bool isPending(const Reader::Result& result) { return std::holds_alternative<std::monostate>(result); }

void expectIdle(const Reader& reader) {
  EXPECT_EQ(reader.expected(), 0u);
  EXPECT_EQ(reader.held(), 0u);
}

TEST(ReaderWorkedExample, ThirtyTwoBytesInTwoFrames) {
  Bytes message = patternedMessage(32);
  Reader reader(32);
  auto first = reader.receive(rawFrame(32, 0, Bytes(message.begin(), message.begin() + 16)));
  EXPECT_TRUE(isPending(first));
  EXPECT_EQ(reader.expected(), 32u);
  EXPECT_EQ(reader.held(), 16u);
  auto second = reader.receive(rawFrame(32, 16, Bytes(message.begin() + 16, message.end())));
  ASSERT_TRUE(std::holds_alternative<Bytes>(second));
  EXPECT_EQ(std::get<Bytes>(second), message);
  expectIdle(reader);
}

// Each case breaks exactly one receive check, after `before` has put the reader in a state.
struct RefusalCase {
  const char* name;
  std::size_t maximum;
  std::vector<Bytes> before;
  Bytes frame;
};

class ReaderRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(ReaderRefusal, FailsAndReturnsToIdle) {
  const RefusalCase& c = GetParam();
  Reader reader(c.maximum);
  for (const Bytes& frame : c.before) ASSERT_TRUE(isPending(reader.receive(frame)));
  EXPECT_TRUE(isMalformed(reader.receive(c.frame)));
  expectIdle(reader);

  // Idle again means a fresh message starting at offset 0 is taken normally.
  Bytes message = patternedMessage(8);
  auto result = reader.receive(rawFrame(8, 0, message));
  ASSERT_TRUE(std::holds_alternative<Bytes>(result));
  EXPECT_EQ(std::get<Bytes>(result), message);
}

const Bytes firstOfTwenty = rawFrame(20, 0, filled(16));
const Bytes firstOfThirtyTwo = rawFrame(32, 0, filled(16));

INSTANTIATE_TEST_SUITE_P(
    Checks, ReaderRefusal,
    testing::Values(
        // 1: at least one payload byte behind the header
        RefusalCase{"EmptyValue", 32, {}, {}}, RefusalCase{"OneByte", 32, {}, {0x00}},
        RefusalCase{"HeaderOnly", 32, {}, {0x00, 0x08, 0x00, 0x00}},
        RefusalCase{"HeaderOnlyMidMessage", 32, {firstOfThirtyTwo}, {0x00, 0x20, 0x00, 0x10}},
        // 3: a total of 0 never stands for a message
        RefusalCase{"TotalZero", 32, {}, rawFrame(0, 0, filled(1))},
        RefusalCase{"TotalZeroMidMessage", 32, {firstOfThirtyTwo}, rawFrame(0, 16, filled(1))},
        // 4: total above the maximum
        RefusalCase{"TotalAboveMaximum", 32, {}, rawFrame(33, 0, filled(16))},
        RefusalCase{"TotalAboveLargeMaximum", 2080, {}, rawFrame(2081, 0, filled(16))},
        RefusalCase{"TotalAtSixteenBitLimit", 2080, {}, rawFrame(0xFFFF, 0, filled(16))},
        RefusalCase{"TotalGrowsAboveMaximum", 32, {firstOfThirtyTwo}, rawFrame(33, 16, filled(4))},
        // 5: the offset continues exactly where the held bytes end
        RefusalCase{"FirstFrameOffsetOne", 32, {}, rawFrame(32, 1, filled(4))},
        RefusalCase{"RepeatedFrame", 32, {firstOfThirtyTwo}, firstOfThirtyTwo},
        RefusalCase{"SkippedFrame", 64, {rawFrame(64, 0, filled(16))}, rawFrame(64, 32, filled(16))},
        RefusalCase{"OverlappingFrame", 32, {firstOfThirtyTwo}, rawFrame(32, 15, filled(4))},
        // 6: the payload must not run past the end of the message
        RefusalCase{"SingleFrameTooLong", 32, {}, rawFrame(3, 0, filled(4))},
        RefusalCase{"LastFrameTooLong", 32, {firstOfTwenty}, rawFrame(20, 16, filled(8))},
        RefusalCase{"LastFrameOneTooMany", 32, {firstOfTwenty}, rawFrame(20, 16, filled(5))},
        // 7: the total may not change in the middle of a message
        RefusalCase{"TotalShrinks", 32, {firstOfThirtyTwo}, rawFrame(31, 16, filled(4))},
        RefusalCase{"TotalGrows", 64, {firstOfThirtyTwo}, rawFrame(40, 16, filled(4))},
        RefusalCase{"TotalBelowOffset", 32, {firstOfThirtyTwo}, rawFrame(10, 16, filled(1))}),
    [](const auto& info) { return std::string(info.param.name); });

// Frames that pass every check; the last one completes the message.
struct AcceptanceCase {
  const char* name;
  std::size_t maximum;
  std::size_t length;
  std::vector<std::size_t> payloadSizes;
};

class ReaderAcceptance : public testing::TestWithParam<AcceptanceCase> {};

TEST_P(ReaderAcceptance, AssemblesAndReturnsToIdle) {
  const AcceptanceCase& c = GetParam();
  Bytes message = patternedMessage(c.length);
  Reader reader(c.maximum);
  std::size_t offset = 0;
  for (std::size_t i = 0; i < c.payloadSizes.size(); ++i) {
    Bytes payload(message.begin() + static_cast<std::ptrdiff_t>(offset),
                  message.begin() + static_cast<std::ptrdiff_t>(offset + c.payloadSizes[i]));
    auto result = reader.receive(rawFrame(c.length, offset, payload));
    offset += c.payloadSizes[i];
    if (i + 1 < c.payloadSizes.size()) {
      ASSERT_TRUE(isPending(result)) << "frame " << i;
      EXPECT_EQ(reader.expected(), c.length);
      EXPECT_EQ(reader.held(), offset);
    } else {
      ASSERT_TRUE(std::holds_alternative<Bytes>(result));
      EXPECT_EQ(std::get<Bytes>(result), message);
    }
  }
  expectIdle(reader);
}

INSTANTIATE_TEST_SUITE_P(Messages, ReaderAcceptance,
                         testing::Values(AcceptanceCase{"TotalAtMaximum", 32, 32, {16, 16}},
                                         AcceptanceCase{"TotalAtLargeMaximum", 2080, 2080, {2080}},
                                         AcceptanceCase{"SingleFrame", 32, 8, {8}},
                                         AcceptanceCase{"SingleByte", 32, 1, {1}},
                                         AcceptanceCase{"LastFrameFitsExactly", 32, 20, {16, 4}},
                                         AcceptanceCase{"UnevenFrames", 2080, 100, {1, 50, 3, 46}},
                                         AcceptanceCase{"ByteByByte", 32, 10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderState, RepeatedFrameIsRefusedAndTheNextMessageStartsClean) {
  Reader reader(32);
  Bytes message = patternedMessage(32);
  Bytes first = rawFrame(32, 0, Bytes(message.begin(), message.begin() + 16));
  ASSERT_TRUE(isPending(reader.receive(first)));
  EXPECT_TRUE(isMalformed(reader.receive(first)));
  expectIdle(reader);
  ASSERT_TRUE(isPending(reader.receive(first)));
  auto result = reader.receive(rawFrame(32, 16, Bytes(message.begin() + 16, message.end())));
  ASSERT_TRUE(std::holds_alternative<Bytes>(result));
  EXPECT_EQ(std::get<Bytes>(result), message);
}

TEST(ReaderState, ResetDropsThePartialMessage) {
  Reader reader(32);
  ASSERT_TRUE(isPending(reader.receive(firstOfThirtyTwo)));
  reader.reset();
  expectIdle(reader);
  // The continuation of the dropped message no longer fits anywhere.
  EXPECT_TRUE(isMalformed(reader.receive(rawFrame(32, 16, filled(16)))));
}

TEST(ReaderState, ZeroMaximumRefusesEverything) {
  Reader reader(0);
  EXPECT_TRUE(isMalformed(reader.receive(rawFrame(1, 0, filled(1)))));
  expectIdle(reader);
}

}  // namespace
}  // namespace nearby::NearbyPacket
