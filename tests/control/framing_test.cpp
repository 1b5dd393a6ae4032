#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/nearby_helper_wire.hpp"

namespace nearby::NearbyHelperWire {
namespace {

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string textOf(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

std::string repeated(std::size_t count, const std::string& unit) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// `chunks` go to one framer in order, each taken whole (its carried batches too) before the
// next. Without `failsOnLast`, every call succeeds and together they yield `lines`, leaving
// `pending`; with it, every call but the last succeeds (yielding `lines`) and the last fails.
struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  std::string pending;
  bool failsOnLast = false;
};

class Framing : public testing::TestWithParam<FramingCase> {};

TEST_P(Framing, YieldsLinesOrFails) {
  const FramingCase& c = GetParam();
  Lines framer;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    auto result = framer.receive(bytesOf(c.chunks[i]));
    bool last = i + 1 == c.chunks.size();
    if (last && c.failsOnLast) {
      ASSERT_TRUE(std::holds_alternative<Failure>(result)) << "chunk " << i;
      break;
    }
    ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(result)) << "chunk " << i;
    for (auto batch = std::get<std::vector<Bytes>>(result);; batch = framer.next()) {
      EXPECT_LE(batch.size(), static_cast<std::size_t>(maximumBatch));
      for (const Bytes& line : batch) lines.push_back(textOf(line));
      if (!framer.carrying()) break;
    }
  }
  EXPECT_EQ(lines, c.lines);
  if (!c.failsOnLast) {
    EXPECT_EQ(textOf(framer.pending()), c.pending);
  }
}

const std::string fullLine(16384, 'x');
const std::string fullChunk(4096, 'x');

INSTANTIATE_TEST_SUITE_P(
    Lines, Framing,
    testing::Values(
        FramingCase{"OnlyNewlines", {"\n\n\n"}, {}, ""},
        FramingCase{"TwoLinesOneChunk", {"ab\ncd\n"}, {"ab", "cd"}, ""},
        FramingCase{"EmptyLinesSkipped", {"\na\n\n\nb\n"}, {"a", "b"}, ""},
        FramingCase{"TailStaysPending", {"ab\ncd"}, {"ab"}, "cd"},
        FramingCase{"LineSplitOverChunks", {"ab", "c", "d\n"}, {"abcd"}, ""},
        FramingCase{"CarriageReturnKept", {"ab\r\n"}, {"ab\r"}, ""},
        FramingCase{"NulIsAnOrdinaryByte", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}, ""},
        FramingCase{"FullChunkAccepted", {fullChunk}, {}, fullChunk},
        FramingCase{"OverFullChunkFails", {fullChunk + "\n"}, {}, "", true},
        FramingCase{"LongestLineAccepted", {fullChunk, fullChunk, fullChunk, fullChunk, "\n"}, {fullLine}, ""},
        FramingCase{"LongestLinePendingThenNewline", {fullChunk, fullChunk, fullChunk, fullChunk}, {}, fullLine},
        FramingCase{"LongestLinePendingThenByteFails",
                    {fullChunk, fullChunk, fullChunk, fullChunk, "y\n"},
                    {},
                    "",
                    true},
        FramingCase{"OverLongLineFailsAtByte16385EvenBeforeNewline",
                    {fullChunk, fullChunk, fullChunk, fullChunk.substr(1), "xy\n"},
                    {},
                    "",
                    true},
        FramingCase{"FullBatchAccepted", {repeated(128, "a\n")}, std::vector<std::string>(128, "a"), ""},
        FramingCase{"EmptyLinesDoNotCountTowardsBatch",
                    {repeated(128, "a\n\n") + "\n\n"},
                    std::vector<std::string>(128, "a"),
                    ""},
        FramingCase{"BatchLimitIsPerChunk",
                    {repeated(128, "a\n"), repeated(128, "b\n")},
                    [] {
                      std::vector<std::string> lines(128, "a");
                      lines.insert(lines.end(), 128, "b");
                      return lines;
                    }(),
                    ""},
        FramingCase{"LinesPastOneBatchAreCarried", {repeated(129, "a\n")}, std::vector<std::string>(129, "a"), ""},
        FramingCase{"ShortestLinesOfAFullChunkAreAllTaken",
                    {repeated(2048, "a\n")},
                    std::vector<std::string>(2048, "a"),
                    ""},
        FramingCase{"PendingLineCompletedAsOneHundredTwentyNinthIsTaken",
                    {"a", "\n" + repeated(128, "b\n") + "c"},
                    [] {
                      std::vector<std::string> lines(1, "a");
                      lines.insert(lines.end(), 128, "b");
                      return lines;
                    }(),
                    "c"},
        FramingCase{"OverLongLineFailsAfterCarriedBatches",
                    {repeated(200, "a\n") + fullChunk.substr(1000), fullChunk, fullChunk, fullChunk,
                     fullChunk.substr(0, 1000) + "x"},
                    std::vector<std::string>(200, "a"),
                    "",
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Batches, AChunkIsHandedOutAtMostOneBatchAtATimeWithItsLineNumbers) {
  Lines framer;
  auto first = framer.receive(bytesOf("\n" + repeated(129, "a\n") + "\nb\nc"));
  ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(first));
  EXPECT_EQ(std::get<std::vector<Bytes>>(first).size(), 128u);
  EXPECT_EQ(framer.lineNumbers().front(), 2);
  EXPECT_EQ(framer.lineNumbers().back(), 129);
  EXPECT_TRUE(framer.carrying());
  // Nothing more is taken while the chunk is carried: the framer never holds two.
  EXPECT_TRUE(std::holds_alternative<Failure>(framer.receive(bytesOf("d\n"))));

  auto second = framer.next();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(textOf(second[0]), "a");
  EXPECT_EQ(textOf(second[1]), "b");
  EXPECT_EQ(framer.lineNumbers(), (std::vector<std::int64_t>{130, 132}));
  EXPECT_FALSE(framer.carrying());
  EXPECT_EQ(textOf(framer.pending()), "c");

  auto third = framer.receive(bytesOf("\nd\n"));
  ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(third));
  EXPECT_EQ(std::get<std::vector<Bytes>>(third).size(), 2u);
  EXPECT_EQ(framer.lineNumbers(), (std::vector<std::int64_t>{133, 134}));
}

TEST(Batches, AnOverLongLineIsNamedByItsNumber) {
  Lines framer;
  ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(framer.receive(bytesOf("a\n\n" + fullChunk.substr(3)))));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(std::holds_alternative<std::vector<Bytes>>(framer.receive(bytesOf(fullChunk))));
  EXPECT_TRUE(std::holds_alternative<Failure>(framer.receive(bytesOf("xxxx"))));
  EXPECT_EQ(framer.failure(), "line 3 is longer than 16384 bytes");
}

}  // namespace
}  // namespace nearby::NearbyHelperWire
