#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packet/nearby_packet.hpp"
#include "packet_test_support.hpp"

namespace nearby::NearbyPacket {
namespace {

using test::patternedMessage;

std::string repeated(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

Bytes withProof(const Bytes& challenge, std::string_view proofText) {
  Bytes message = challenge;
  message.insert(message.end(), proofText.begin(), proofText.end());
  return message;
}

const Bytes challenge = patternedMessage(32);

struct ResponseCase {
  const char* name;
  std::size_t challengeLength;
  std::string proof;
  bool made;
};

class ResponseBuilding : public testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseBuilding, MakesChallengeFollowedByProofOrNothing) {
  const ResponseCase& c = GetParam();
  Bytes sent = patternedMessage(c.challengeLength);
  auto message = response(sent, c.proof);
  ASSERT_EQ(message.has_value(), c.made);
  if (!message) return;
  EXPECT_EQ(*message, withProof(sent, c.proof));
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponseBuilding,
                         testing::Values(ResponseCase{"ShortChallenge", 31, "proof", false},
                                         ResponseCase{"LongChallenge", 33, "proof", false},
                                         ResponseCase{"NoChallenge", 0, "proof", false},
                                         ResponseCase{"EmptyProof", 32, "", false},
                                         ResponseCase{"OneByteProof", 32, "x", true},
                                         ResponseCase{"LongestAsciiProof", 32, std::string(2048, 'a'), true},
                                         ResponseCase{"AsciiProofTooLong", 32, std::string(2049, 'a'), false},
                                         ResponseCase{"LongestTwoByteProof", 32, repeated("\xC3\xA9", 1024), true},
                                         ResponseCase{"TwoByteProofTooLong", 32, repeated("\xC3\xA9", 1025), false},
                                         ResponseCase{"ProofWithNul", 32, std::string("a\0b", 3), true},
                                         ResponseCase{"ProofNotUtf8", 32, "\xFF", false},
                                         ResponseCase{"ProofWithTruncatedCharacter", 32, "ok\xE2\x82", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResponseBuilding, LongestProofGivesLongestMessage) {
  auto message = response(challenge, std::string(2048, 'a'));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->size(), maximumResponseBytes);
}

struct ProofCase {
  const char* name;
  Bytes message;
  std::size_t challengeLength;
  std::optional<std::string> proof;
};

Bytes lastChallengeByteFlipped() {
  Bytes message = withProof(challenge, "proof");
  message[31] ^= 0x01;
  return message;
}

Bytes firstChallengeByteFlipped() {
  Bytes message = withProof(challenge, "proof");
  message[0] ^= 0x80;
  return message;
}

class ProofReading : public testing::TestWithParam<ProofCase> {};

TEST_P(ProofReading, GivesTheProofOfAMatchingWellFormedResponse) {
  const ProofCase& c = GetParam();
  EXPECT_EQ(proof(c.message, patternedMessage(c.challengeLength)), c.proof);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProofReading,
    testing::Values(ProofCase{"Matching", withProof(challenge, "proof"), 32, "proof"},
                    ProofCase{"OneByteProof", withProof(challenge, "/"), 32, "/"},
                    ProofCase{"LongestProof", withProof(challenge, std::string(2048, 'p')), 32, std::string(2048, 'p')},
                    ProofCase{"ChallengeOnly", challenge, 32, std::nullopt},
                    ProofCase{"ShorterThanChallenge", patternedMessage(31), 32, std::nullopt},
                    ProofCase{"Empty", {}, 32, std::nullopt},
                    ProofCase{"TooLong", withProof(challenge, std::string(2049, 'p')), 32, std::nullopt},
                    ProofCase{"LastChallengeByteDiffers", lastChallengeByteFlipped(), 32, std::nullopt},
                    ProofCase{"FirstChallengeByteDiffers", firstChallengeByteFlipped(), 32, std::nullopt},
                    ProofCase{"ProofIsFF", withProof(challenge, "\xFF"), 32, std::nullopt},
                    ProofCase{"ProofHasSurrogate", withProof(challenge, "a\xED\xA0\x80"), 32, std::nullopt},
                    ProofCase{"ShortSentChallenge", withProof(challenge, "proof"), 31, std::nullopt},
                    ProofCase{"LongSentChallenge", withProof(challenge, "proof"), 33, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf8Case {
  const char* name;
  std::string text;
  bool valid;
};

class Utf8Validation : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validation, AcceptsOnlyShortestFormsOfScalarValues) {
  EXPECT_EQ(isValidUtf8(GetParam().text), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8Validation,
    testing::Values(
        Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "nearby/identity", true},
        Utf8Case{"Nul", std::string(1, '\0'), true}, Utf8Case{"LastOneByte", "\x7F", true},
        Utf8Case{"FirstTwoByte", "\xC2\x80", true}, Utf8Case{"LastTwoByte", "\xDF\xBF", true},
        Utf8Case{"FirstThreeByte", "\xE0\xA0\x80", true}, Utf8Case{"LastBeforeSurrogates", "\xED\x9F\xBF", true},
        Utf8Case{"FirstAfterSurrogates", "\xEE\x80\x80", true}, Utf8Case{"LastThreeByte", "\xEF\xBF\xBF", true},
        Utf8Case{"FirstFourByte", "\xF0\x90\x80\x80", true}, Utf8Case{"LastScalar", "\xF4\x8F\xBF\xBF", true},
        Utf8Case{"Mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/", true}, Utf8Case{"LoneContinuation", "\x80", false},
        Utf8Case{"LeadFF", "\xFF", false}, Utf8Case{"LeadF5", "\xF5\x80\x80\x80", false},
        Utf8Case{"OverlongTwoByteC0", "\xC0\x80", false}, Utf8Case{"OverlongTwoByteC1", "\xC1\xBF", false},
        Utf8Case{"OverlongThreeByte", "\xE0\x9F\xBF", false}, Utf8Case{"OverlongFourByte", "\xF0\x8F\xBF\xBF", false},
        Utf8Case{"FirstSurrogate", "\xED\xA0\x80", false}, Utf8Case{"LastSurrogate", "\xED\xBF\xBF", false},
        Utf8Case{"AboveLastScalar", "\xF4\x90\x80\x80", false}, Utf8Case{"TruncatedTwoByte", "\xC3", false},
        Utf8Case{"TruncatedThreeByte", "\xE2\x82", false}, Utf8Case{"TruncatedFourByte", "\xF0\x9F\x98", false},
        Utf8Case{"ThirdByteNotContinuation", "\xE2\x82\x41", false},
        Utf8Case{"FourthByteNotContinuation", "\xF0\x9F\x98\x41", false},
        Utf8Case{"SecondByteNotContinuation", "\xC3\x41", false},
        Utf8Case{"InvalidAfterValid", "valid\xC3\xA9\xFE", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nearby::NearbyPacket
