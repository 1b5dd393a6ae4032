#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <vector>

#include "packet/nearby_packet.hpp"
#include "packet_test_support.hpp"

namespace nearby::NearbyPacket {
namespace {

using test::patternedMessage;

std::vector<Bytes> allFrames(Writer writer) {
  std::vector<Bytes> frames;
  while (auto frame = writer.frame()) {
    frames.push_back(*frame);
    writer.accepted();
  }
  return frames;
}

Bytes concat(std::initializer_list<std::uint8_t> header, const Bytes& message, std::size_t from, std::size_t to) {
  Bytes out(header);
  out.insert(out.end(), message.begin() + static_cast<std::ptrdiff_t>(from),
             message.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}

TEST(WriterWorkedExamples, ThirtyTwoBytesAtMtu20) {
  Bytes message = patternedMessage(32);
  auto writer = Writer::make(message, 20);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->capacity(), 16u);
  EXPECT_EQ(writer->frame(), concat({0x00, 0x20, 0x00, 0x00}, message, 0, 16));
  writer->accepted();
  EXPECT_EQ(writer->frame(), concat({0x00, 0x20, 0x00, 0x10}, message, 16, 32));
  writer->accepted();
  EXPECT_FALSE(writer->frame());
}

TEST(WriterWorkedExamples, TenBytesAtMtu5) {
  Bytes message = patternedMessage(10);
  auto writer = Writer::make(message, 5);
  ASSERT_TRUE(writer);
  std::vector<Bytes> expected;
  for (std::uint8_t i = 0; i < 10; ++i) expected.push_back({0x00, 0x0A, 0x00, i, message[i]});
  EXPECT_EQ(allFrames(*writer), expected);
}

// Headers are written out literally; each payload must be the matching slice of the message.
struct FramingCase {
  const char* name;
  std::size_t length;
  std::size_t mtu;
  std::size_t frameCount;
  std::vector<std::array<std::uint8_t, 4>> leadingHeaders;
  std::array<std::uint8_t, 4> lastHeader;
  std::size_t lastFrameSize;
};

class WriterFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(WriterFraming, FramesCarryTheMessageInOrder) {
  const FramingCase& c = GetParam();
  Bytes message = patternedMessage(c.length);
  auto writer = Writer::make(message, c.mtu);
  ASSERT_TRUE(writer);
  std::vector<Bytes> frames = allFrames(*writer);
  ASSERT_EQ(frames.size(), c.frameCount);

  for (std::size_t i = 0; i < c.leadingHeaders.size(); ++i) {
    EXPECT_TRUE(std::equal(c.leadingHeaders[i].begin(), c.leadingHeaders[i].end(), frames[i].begin())) << "frame " << i;
  }
  EXPECT_TRUE(std::equal(c.lastHeader.begin(), c.lastHeader.end(), frames.back().begin()));
  EXPECT_EQ(frames.back().size(), c.lastFrameSize);

  Bytes payloads;
  for (const Bytes& frame : frames) {
    EXPECT_LE(frame.size(), c.mtu);
    EXPECT_GE(frame.size(), headerBytes + 1);
    payloads.insert(payloads.end(), frame.begin() + headerBytes, frame.end());
  }
  EXPECT_EQ(payloads, message);
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, WriterFraming,
    testing::Values(FramingCase{"Bytes33Mtu20",
                                33,
                                20,
                                3,
                                {{0x00, 0x21, 0x00, 0x00}, {0x00, 0x21, 0x00, 0x10}},
                                {0x00, 0x21, 0x00, 0x20},
                                5},
                    FramingCase{"Bytes2080Mtu20",
                                2080,
                                20,
                                130,
                                {{0x08, 0x20, 0x00, 0x00}, {0x08, 0x20, 0x00, 0x10}, {0x08, 0x20, 0x00, 0x20}},
                                {0x08, 0x20, 0x08, 0x10},
                                20},
                    FramingCase{"Bytes100Mtu185", 100, 185, 1, {}, {0x00, 0x64, 0x00, 0x00}, 104},
                    FramingCase{"Bytes2080Mtu185",
                                2080,
                                185,
                                12,
                                {{0x08, 0x20, 0x00, 0x00}, {0x08, 0x20, 0x00, 0xB5}},
                                {0x08, 0x20, 0x07, 0xC7},
                                4 + 89},
                    FramingCase{"Bytes1Mtu5", 1, 5, 1, {}, {0x00, 0x01, 0x00, 0x00}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

struct ConstructionCase {
  const char* name;
  std::size_t length;
  std::size_t mtu;
  std::optional<std::size_t> capacity;  // none: no writer is made
};

class WriterConstruction : public testing::TestWithParam<ConstructionCase> {};

TEST_P(WriterConstruction, RefusesOnlyWhatCannotBeSent) {
  const ConstructionCase& c = GetParam();
  auto writer = Writer::make(patternedMessage(c.length), c.mtu);
  ASSERT_EQ(writer.has_value(), c.capacity.has_value());
  if (!writer) return;
  EXPECT_EQ(writer->capacity(), *c.capacity);
  EXPECT_EQ(writer->offset(), 0u);
  EXPECT_EQ(writer->data().size(), c.length);
}

constexpr std::size_t hugeMtu = std::numeric_limits<std::size_t>::max();

INSTANTIATE_TEST_SUITE_P(Limits, WriterConstruction,
                         testing::Values(ConstructionCase{"EmptyMessage", 0, 20, std::nullopt},
                                         ConstructionCase{"OneByte", 1, 20, 16},
                                         ConstructionCase{"LongestMessage", 2080, 20, 16},
                                         ConstructionCase{"OneByteTooLong", 2081, 20, std::nullopt},
                                         ConstructionCase{"SmallestMtu", 32, 5, 1},
                                         ConstructionCase{"MtuOnlyFitsHeader", 32, 4, std::nullopt},
                                         ConstructionCase{"MtuZero", 32, 0, std::nullopt},
                                         ConstructionCase{"HugeMtu", 32, hugeMtu, hugeMtu - 4}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriterState, ReadingTheFrameTwiceChangesNothing) {
  auto writer = Writer::make(patternedMessage(40), 20);
  ASSERT_TRUE(writer);
  writer->accepted();
  auto first = writer->frame();
  EXPECT_EQ(writer->frame(), first);
  EXPECT_EQ(writer->offset(), 16u);
}

TEST(WriterState, AcceptedPastTheEndStaysAtTheEnd) {
  auto writer = Writer::make(patternedMessage(33), 20);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 5; ++i) writer->accepted();
  EXPECT_EQ(writer->offset(), 33u);
  EXPECT_FALSE(writer->frame());
}

TEST(WriterState, HugeMtuSendsEverythingInOneFrame) {
  Bytes message = patternedMessage(2080);
  auto writer = Writer::make(message, hugeMtu);
  ASSERT_TRUE(writer);
  auto frame = writer->frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 2084u);
  writer->accepted();
  EXPECT_EQ(writer->offset(), 2080u);
  EXPECT_FALSE(writer->frame());
}

struct SetOffsetCase {
  std::size_t requested;
  std::size_t resulting;
};

class WriterSetOffset : public testing::TestWithParam<SetOffsetCase> {};

TEST_P(WriterSetOffset, ClampsToTheMessageLength) {
  Bytes message = patternedMessage(32);
  auto writer = Writer::make(message, 20);
  ASSERT_TRUE(writer);
  writer->setOffset(GetParam().requested);
  EXPECT_EQ(writer->offset(), GetParam().resulting);
  auto frame = writer->frame();
  if (GetParam().resulting == message.size()) {
    EXPECT_FALSE(frame);
    return;
  }
  ASSERT_TRUE(frame);
  std::size_t at = GetParam().resulting;
  EXPECT_EQ(*frame,
            concat({0x00, 0x20, 0x00, static_cast<std::uint8_t>(at)}, message, at, std::min<std::size_t>(at + 16, 32)));
}

INSTANTIATE_TEST_SUITE_P(Offsets, WriterSetOffset,
                         testing::Values(SetOffsetCase{0, 0}, SetOffsetCase{16, 16}, SetOffsetCase{31, 31},
                                         SetOffsetCase{32, 32}, SetOffsetCase{33, 32}, SetOffsetCase{70000, 32},
                                         SetOffsetCase{std::numeric_limits<std::size_t>::max(), 32}));

}  // namespace
}  // namespace nearby::NearbyPacket
