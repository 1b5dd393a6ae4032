#include <gtest/gtest.h>

#include <random>
#include <string>

#include "packet/nearby_packet.hpp"

namespace nearby::NearbyPacket {
namespace {

void appendUtf8(std::string& text, char32_t scalar) {
  auto push = [&text](unsigned value) { text.push_back(static_cast<char>(value)); };
  if (scalar < 0x80) {
    push(scalar);
  } else if (scalar < 0x800) {
    push(0xC0 | (scalar >> 6));
    push(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    push(0xE0 | (scalar >> 12));
    push(0x80 | ((scalar >> 6) & 0x3F));
    push(0x80 | (scalar & 0x3F));
  } else {
    push(0xF0 | (scalar >> 18));
    push(0x80 | ((scalar >> 12) & 0x3F));
    push(0x80 | ((scalar >> 6) & 0x3F));
    push(0x80 | (scalar & 0x3F));
  }
}

std::size_t encodedLength(char32_t scalar) { return scalar < 0x80 ? 1 : scalar < 0x800 ? 2 : scalar < 0x10000 ? 3 : 4; }

// Random text of exactly `bytes` UTF-8 bytes mixing one- to four-byte characters and slashes,
// the separator a parent is most likely to put into a proof.
class ProofTexts {
 public:
  explicit ProofTexts(std::mt19937& random) : random_(random) {}

  std::string make(std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) {
      char32_t scalar = pick();
      if (encodedLength(scalar) > bytes - text.size()) scalar = U'/';
      appendUtf8(text, scalar);
    }
    return text;
  }

 private:
  char32_t pick() {
    switch (std::uniform_int_distribution<int>(0, 4)(random_)) {
      case 0: return U'/';
      case 1: return in(0x00, 0x7F);
      case 2: return in(0x80, 0x7FF);
      case 3: {
        char32_t scalar = in(0x800, 0xFFFF - 0x800);
        return scalar >= 0xD800 ? scalar + 0x800 : scalar;  // skip the surrogate block
      }
      default: return in(0x10000, 0x10FFFF);
    }
  }
  char32_t in(char32_t low, char32_t high) { return std::uniform_int_distribution<char32_t>(low, high)(random_); }
  std::mt19937& random_;
};

Bytes randomChallenge(std::mt19937& random) {
  Bytes challenge(challengeBytes);
  for (auto& byte : challenge) byte = static_cast<std::uint8_t>(random());
  return challenge;
}

std::optional<Bytes> sendThroughFrames(const Bytes& message, std::size_t mtu, std::size_t maximum) {
  auto writer = Writer::make(message, mtu);
  if (!writer) return std::nullopt;
  Reader reader(maximum);
  while (auto frame = writer->frame()) {
    auto result = reader.receive(*frame);
    writer->accepted();
    if (auto* complete = std::get_if<Bytes>(&result)) {
      if (writer->frame()) return std::nullopt;  // finished before the writer did
      return *complete;
    }
    if (!std::holds_alternative<std::monostate>(result)) return std::nullopt;
  }
  return std::nullopt;
}

TEST(ResponseRoundTrip, EveryProofLengthSurvivesFramingAndComesBackUnchanged) {
  std::mt19937 random(20240611);
  ProofTexts texts(random);
  std::uniform_int_distribution<std::size_t> mtus(5, 517);
  for (std::size_t length = 1; length <= maximumProofBytes; ++length) {
    std::string text = texts.make(length);
    ASSERT_TRUE(isValidUtf8(text));
    Bytes challenge = randomChallenge(random);

    auto message = response(challenge, text);
    ASSERT_TRUE(message) << "proof of " << length << " bytes";
    ASSERT_EQ(message->size(), challengeBytes + length);
    EXPECT_EQ(proof(*message, challenge), text) << "proof of " << length << " bytes";

    std::size_t mtu = mtus(random);
    auto received = sendThroughFrames(*message, mtu, maximumResponseBytes);
    ASSERT_TRUE(received) << "proof of " << length << " bytes at MTU " << mtu;
    EXPECT_EQ(proof(*received, challenge), text);

    // The same response never answers a different challenge.
    Bytes other = challenge;
    other[length % challengeBytes] ^= 0x01;
    EXPECT_FALSE(proof(*message, other));
  }
}

TEST(ResponseRoundTrip, ChallengesSurviveFramingAtTheClientMtu) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    Bytes challenge = randomChallenge(random);
    EXPECT_EQ(sendThroughFrames(challenge, 20, challengeBytes), challenge);
  }
}

}  // namespace
}  // namespace nearby::NearbyPacket
