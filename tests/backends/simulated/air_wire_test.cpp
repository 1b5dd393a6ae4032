// The byte form of the socket air: what goes out comes back the same, and nothing a peer can
// send (short, long, unknown, lying about lengths) decodes.

#include "backends/simulated/air_wire.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace nearby::sim::air {
namespace {

const Uuid first = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA20");
const Uuid second = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

struct Sample {
  const char* name;
  Message message;
};
void PrintTo(const Sample& sample, std::ostream* out) { *out << sample.name; }

// One message of every kind, with fields that differ from their defaults.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> all = {
      {"Hello", Hello{protocolVersion, second}},
      {"Advertisement", Advertisement{{{first, second}}}},
      {"EmptyAdvertisement", Advertisement{}},
      {"Connect", Connect{0x0102030405060708, ConnectRequest{185}}},
      {"ConnectAccepted", ConnectAnswer{7, ConnectAccept{512}}},
      {"ConnectRefused", ConnectAnswer{7, std::nullopt}},
      {"Close", Close{std::numeric_limits<WireConnection>::max()}},
      {"DiscoverServices", CentralTraffic{3, DiscoverServicesRequest{{first}}}},
      {"DiscoverCharacteristics", CentralTraffic{3, DiscoverCharacteristicsRequest{9, {first, second}}}},
      {"NotificationState", CentralTraffic{3, NotificationStateRequest{11, true}}},
      {"Write", CentralTraffic{3, WriteRequest{42, 10, 5, Bytes{0x00, 0x20, 0x00, 0x00, 0xFF}, true}}},
      {"WriteWithoutResponse", CentralTraffic{3, WriteRequest{43, 10, 0, Bytes{}, false}}},
      {"ServicesReply", PeripheralTraffic{4, ServicesReply{{{1, first}, {5, second}}}}},
      {"CharacteristicsReply",
       PeripheralTraffic{
           4, CharacteristicsReply{1, std::vector<CharacteristicRecord>{{2, first, 0x08}, {3, second, 0x10}}}}},
      {"CharacteristicsOfAGoneService", PeripheralTraffic{4, CharacteristicsReply{1, std::nullopt}}},
      {"NotificationStateReply", PeripheralTraffic{4, NotificationStateReply{3, true, false}}},
      {"WriteReply", PeripheralTraffic{4, WriteReply{42, 0x0D}}},
      {"Notification", PeripheralTraffic{4, Notification{3, Bytes(185, 0xA5)}}},
      {"ServicesInvalidated", PeripheralTraffic{4, ServicesInvalidated{{1, 9}}}},
  };
  return all;
}

Bytes bodyOf(const Bytes& frame) { return Bytes(frame.begin() + headerBytes, frame.end()); }

Bytes encoded(const Message& message) {
  auto frame = encode(message);
  EXPECT_TRUE(frame);
  return frame.value_or(Bytes{});
}

class EachKind : public testing::TestWithParam<Sample> {};

TEST_P(EachKind, DecodesToWhatWasEncoded) {
  auto frame = encoded(GetParam().message);
  ASSERT_GT(frame.size(), headerBytes);
  std::size_t announced = std::size_t{frame[0]} << 24 | std::size_t{frame[1]} << 16 | std::size_t{frame[2]} << 8 |
                          frame[3];
  EXPECT_EQ(announced, frame.size() - headerBytes);
  auto decoded = decode(bodyOf(frame));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->index(), GetParam().message.index());
  EXPECT_EQ(encoded(*decoded), frame);
}

TEST_P(EachKind, EveryTruncationFails) {
  auto body = bodyOf(encoded(GetParam().message));
  for (std::size_t length = 0; length < body.size(); ++length) {
    EXPECT_FALSE(decode(std::span(body.data(), length))) << length << " of " << body.size() << " bytes";
  }
}

TEST_P(EachKind, TrailingBytesFail) {
  auto body = bodyOf(encoded(GetParam().message));
  body.push_back(0);
  EXPECT_FALSE(decode(body));
}

TEST_P(EachKind, UnknownKindsFail) {
  const std::set<std::uint8_t> known = {0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x11, 0x12,
                                        0x13, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25};
  auto body = bodyOf(encoded(GetParam().message));
  for (int kind = 0; kind <= 0xFF; ++kind) {
    if (known.contains(static_cast<std::uint8_t>(kind))) continue;
    body[0] = static_cast<std::uint8_t>(kind);
    EXPECT_FALSE(decode(body)) << "kind " << kind;
  }
}

TEST_P(EachKind, ArrivesWhateverTheChunking) {
  auto frame = encoded(GetParam().message);
  auto stream = frame;
  stream.insert(stream.end(), frame.begin(), frame.end());
  for (std::size_t chunk : {1u, 3u, 5u, 64u}) {
    FrameReader reader;
    std::vector<Message> messages;
    for (std::size_t start = 0; start < stream.size(); start += chunk) {
      auto length = std::min(chunk, stream.size() - start);
      auto some = reader.receive(std::span(stream.data() + start, length));
      ASSERT_TRUE(some);
      messages.insert(messages.end(), some->begin(), some->end());
    }
    ASSERT_EQ(messages.size(), 2u) << "chunks of " << chunk;
    for (const auto& message : messages) EXPECT_EQ(encoded(message), frame);
    EXPECT_FALSE(reader.holdsPartialFrame());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, EachKind, testing::ValuesIn(samples()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AirWireLayout, HelloAndCloseHaveTheirDocumentedBytes) {
  Bytes hello = {0x00, 0x00, 0x00, 0x19, 0x01, 'N', 'B', 'A', 'R', 0x00, 0x00, 0x00, 0x01};
  hello.insert(hello.end(), second.bytes().begin(), second.bytes().end());
  EXPECT_EQ(encoded(Hello{protocolVersion, second}), hello);
  EXPECT_EQ(encoded(Close{0x0102030405060708}),
            (Bytes{0x00, 0x00, 0x00, 0x09, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
}

TEST(AirWireLimits, EncodingRefusesWhatPassesALimit) {
  struct Case {
    const char* name;
    Message message;
  };
  const std::vector<Case> cases = {
      {"ValueTooLong", CentralTraffic{1, WriteRequest{1, 1, 0, Bytes(maximumValueBytes + 1, 0), true}}},
      {"NotificationTooLong", PeripheralTraffic{1, Notification{1, Bytes(maximumValueBytes + 1, 0)}}},
      {"OffsetPastFourBytes", CentralTraffic{1, WriteRequest{1, 1, std::size_t{1} << 32, Bytes{1}, true}}},
      {"TooManyFilterEntries", CentralTraffic{1, DiscoverServicesRequest{std::vector<Uuid>(maximumListEntries + 1)}}},
      {"TooManyHandles",
       PeripheralTraffic{1, ServicesInvalidated{std::vector<AttributeHandle>(maximumListEntries + 1)}}},
  };
  for (const auto& entry : cases) EXPECT_FALSE(encode(entry.message)) << entry.name;
  // At the limits themselves everything still goes.
  EXPECT_TRUE(encode(CentralTraffic{1, WriteRequest{1, 1, 0, Bytes(maximumValueBytes, 0), true}}));
  EXPECT_TRUE(encode(CentralTraffic{1, DiscoverServicesRequest{std::vector<Uuid>(maximumListEntries)}}));
}

// Bodies built by hand, as a hostile peer would write them.
TEST(AirWireLimits, DecodingRefusesLyingOrOversizedFields) {
  auto u32 = [](std::uint32_t value) {
    return Bytes{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  };
  auto body = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  const Bytes connection(8, 0);
  struct Case {
    const char* name;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"ValueLengthPastTheBytes", body({{0x24}, connection, u32(3), u32(100), Bytes(10, 0)})},
      {"ValueLengthPastTheLimit",
       body({{0x24}, connection, u32(3), u32(maximumValueBytes + 1), Bytes(maximumValueBytes + 1, 0)})},
      {"ListCountPastTheBytes", body({{0x02}, u32(0xFFFFFFFF), Bytes(16, 0)})},
      {"ListCountPastTheLimit",
       body({{0x25}, connection, u32(maximumListEntries + 1), Bytes(4 * (maximumListEntries + 1), 0)})},
      {"FlagNeitherZeroNorOne", body({{0x12}, connection, u32(1), {0x02}})},
      {"AcceptFlagNeitherZeroNorOne", body({{0x04}, connection, {0x07}, u32(20)})},
      {"WrongHelloMagic", body({{0x01, 'N', 'B', 'A', 'Z'}, u32(protocolVersion), Bytes(16, 0)})},
      {"Empty", {}},
      {"PastTheBodyLimit", Bytes(maximumBodyBytes + 1, 0x02)},
  };
  for (const auto& entry : cases) EXPECT_FALSE(decode(entry.body)) << entry.name;
}

TEST(AirFrameReader, AnnouncedLengthsAreCheckedBeforeAnythingIsHeld) {
  struct Case {
    const char* name;
    Bytes header;
  };
  const std::vector<Case> cases = {
      {"Zero", {0x00, 0x00, 0x00, 0x00}},
      {"JustPastTheLimit", {0x00, 0x00, 0x40, 0x01}},
      {"FourGigabytes", {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  auto valid = encoded(Close{1});
  for (const auto& entry : cases) {
    FrameReader reader;
    EXPECT_FALSE(reader.receive(entry.header)) << entry.name;
    // A stream cannot be resynchronised: later frames, however good, are refused too.
    EXPECT_FALSE(reader.receive(valid)) << entry.name;
  }
}

TEST(AirFrameReader, PartialFrameIsHeldUntilItCompletes) {
  auto frame = encoded(PeripheralTraffic{2, Notification{3, Bytes(100, 0x11)}});
  FrameReader reader;
  auto start = reader.receive(std::span(frame.data(), frame.size() - 1));
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->empty());
  EXPECT_TRUE(reader.holdsPartialFrame());
  auto rest = reader.receive(std::span(frame.data() + frame.size() - 1, 1));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ(encoded(rest->front()), frame);
}

TEST(AirFrameReader, CorruptBodyEndsTheStreamEvenAfterGoodFrames) {
  auto good = encoded(Close{5});
  Bytes stream = good;
  stream.insert(stream.end(), {0x00, 0x00, 0x00, 0x01, 0x7F});
  FrameReader reader;
  EXPECT_FALSE(reader.receive(stream));
  EXPECT_FALSE(reader.receive(good));
}

}  // namespace
}  // namespace nearby::sim::air
