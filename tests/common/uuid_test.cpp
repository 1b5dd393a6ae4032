#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/uuid.hpp"

namespace nearby {
namespace {

constexpr Uuid::Bytes sampleBytes{0x12, 0x3E, 0x45, 0x67, 0xE8, 0x9B, 0x12, 0xD3,
                                  0xA4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};

struct ParseCase {
  const char* name;
  std::string text;
  bool accepted;
};

class UuidParsing : public testing::TestWithParam<ParseCase> {};

TEST_P(UuidParsing, AcceptsOnlyTheHyphenatedHexForm) {
  const ParseCase& c = GetParam();
  auto uuid = Uuid::parse(c.text);
  ASSERT_EQ(uuid.has_value(), c.accepted);
  EXPECT_EQ(Uuid::isTextual(c.text), c.accepted);
  if (uuid) {
    EXPECT_EQ(uuid->bytes(), sampleBytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, UuidParsing,
    testing::Values(ParseCase{"UpperCase", "123E4567-E89B-12D3-A456-426614174000", true},
                    ParseCase{"LowerCase", "123e4567-e89b-12d3-a456-426614174000", true},
                    ParseCase{"MixedCase", "123e4567-E89b-12D3-a456-426614174000", true}, ParseCase{"Empty", "", false},
                    ParseCase{"OneShort", "123E4567-E89B-12D3-A456-42661417400", false},
                    ParseCase{"OneLong", "123E4567-E89B-12D3-A456-4266141740000", false},
                    ParseCase{"NoHyphens", "123E4567E89B12D3A456426614174000", false},
                    ParseCase{"NoHyphensPadded", "123E4567E89B12D3A4564266141740000000", false},
                    ParseCase{"HyphenMissing", "123E4567-E89B-12D3-A4560426614174000", false},
                    ParseCase{"HyphenEarly", "123E456-7E89B-12D3-A456-426614174000", false},
                    ParseCase{"HyphenLate", "123E4567-E89B-12D3-A4564-26614174000", false},
                    ParseCase{"HyphenAtEnd", "123E4567-E89B-12D3-A45642661417400-0", false},
                    ParseCase{"Braces", "{123E4567-E89B-12D3-A456-426614174000}", false},
                    ParseCase{"BracesTrimmed", "{23E4567-E89B-12D3-A456-42661417400}", false},
                    ParseCase{"NonHexLetter", "123G4567-E89B-12D3-A456-426614174000", false},
                    ParseCase{"NonHexLast", "123E4567-E89B-12D3-A456-42661417400z", false},
                    ParseCase{"Space", "123E4567-E89B-12D3-A456 426614174000", false},
                    ParseCase{"Sign", "+23E4567-E89B-12D3-A456-426614174000", false},
                    ParseCase{"NonAscii",
                              "123E4567-E89B-12D3-A456-42661417\xC3\xA9"
                              "00",
                              false},
                    ParseCase{"Nul", std::string("123E4567-E89B-12D3-A456-42661417400\0", 36), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UuidText, IsUpperCaseCanonicalAndRoundTrips) {
  Uuid uuid(sampleBytes);
  EXPECT_EQ(uuid.text(), "123E4567-E89B-12D3-A456-426614174000");
  auto lower = Uuid::parse("123e4567-e89b-12d3-a456-426614174000");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->text(), uuid.text());
  EXPECT_EQ(Uuid::parse(uuid.text()), uuid);
}

TEST(UuidText, ExtremeValues) {
  Uuid::Bytes ones{};
  ones.fill(0xFF);
  EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid(ones).text(), "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF");
}

TEST(UuidRandom, IsVersionFourVariantOneAndDiffers) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid uuid = Uuid::random();
    EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
    EXPECT_EQ(uuid.bytes()[8] >> 6, 0b10);
    std::string text = uuid.text();
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), uuid);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// The order maps keyed by Uuid rely on: bytes compared from the first, as unsigned values.
TEST(UuidOrder, FollowsTheBytesFromTheFirst) {
  struct Case {
    const char* a;
    const char* b;
  };
  const Case ascending[] = {
      {"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000001"},
      {"00000000-0000-0000-0000-0000000000FF", "00000000-0000-0000-0000-000000000100"},
      {"7FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "80000000-0000-0000-0000-000000000000"},
      {"0FFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "10000000-0000-0000-0000-000000000000"},
      {"123E4567-E89B-12D3-A456-426614174000", "123E4567-E89B-12D3-A457-000000000000"},
  };
  for (const auto& c : ascending) {
    auto a = Uuid::parse(c.a);
    auto b = Uuid::parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << c.a << " < " << c.b;
    EXPECT_GT(*b, *a);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*a, *Uuid::parse(c.a));
    EXPECT_TRUE(*a <= *a && *a >= *a);
  }
}

// More than one step of the system source (at most 256 bytes a call on Apple platforms).
TEST(SecureRandom, FillsBuffersLongerThanOneStep) {
  for (std::size_t size : {0u, 1u, 255u, 256u, 257u, 1000u}) {
    std::vector<std::uint8_t> buffer(size, 0);
    ASSERT_TRUE(fillSecureRandom(buffer)) << size;
    if (size >= 255) {
      // Every 16-byte piece of the last 64 holds a non-zero byte: nothing was left unfilled.
      for (std::size_t start = size >= 64 ? size - 64 : 0; start < size; start += 16) {
        bool any = false;
        for (std::size_t i = start; i < std::min(size, start + 16); ++i) any |= buffer[i] != 0;
        EXPECT_TRUE(any) << size << " at " << start;
      }
    }
  }
}

}  // namespace
}  // namespace nearby
