#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/hex.hpp"

namespace nearby {
namespace {

struct HexCase {
  Bytes bytes;
  std::string text;
};

class HexText : public testing::TestWithParam<HexCase> {};

TEST_P(HexText, TwoLowerCaseDigitsPerByte) { EXPECT_EQ(hex(GetParam().bytes), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Bytes, HexText,
                         testing::Values(HexCase{{}, ""}, HexCase{{0x00, 0xAB, 0x0F}, "00ab0f"}, HexCase{{0xFF}, "ff"},
                                         HexCase{{0x10, 0x01}, "1001"}, HexCase{{0x9A, 0xCE, 0x7B, 0xD2}, "9ace7bd2"}));

TEST(HexText, ChallengeGivesSixtyFourDigits) {
  Bytes challenge(32);
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(i * 8);
  std::string text = hex(challenge);
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 8), "00081018");
  EXPECT_EQ(text.substr(56), "e0e8f0f8");
}

}  // namespace
}  // namespace nearby
