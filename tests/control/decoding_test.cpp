#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "control/nearby_helper_wire.hpp"

namespace nearby::NearbyHelperWire {
namespace {

const std::string token = "0F6A7C2E-3B1D-4E5F-9A8B-7C6D5E4F3A2B";
const std::string lowerToken = "0f6a7c2e-3b1d-4e5f-9a8b-7c6d5e4f3a2b";
const std::string requestId = "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D";

Command opened(std::int64_t id) {
  Command command;
  command.id = id;
  command.method = Method::open;
  return command;
}
Command configured(std::int64_t id, std::string withToken, bool advertise, bool scan) {
  Command command;
  command.id = id;
  command.method = Method::configure;
  command.token = std::move(withToken);
  command.advertise = advertise;
  command.scan = scan;
  return command;
}
Command responded(std::int64_t id, std::optional<std::string> payload) {
  Command command;
  command.id = id;
  command.method = Method::respond;
  command.token = token;
  command.requestId = requestId;
  command.payload = std::move(payload);
  return command;
}
Command closed(std::int64_t id) {
  Command command;
  command.id = id;
  command.method = Method::close;
  command.token = token;
  return command;
}

std::string tokenMember() { return "\"token\":\"" + token + "\""; }
std::string withToken(const std::string& rest) { return tokenMember() + "," + rest; }
std::string respondWith(const std::string& payloadMember) {
  return "{\"id\":1,\"method\":\"respond\"," + withToken("\"requestId\":\"" + requestId + "\"") + payloadMember + "}";
}
std::string closeWithToken(const std::string& tokenValue) {
  return "{\"id\":1,\"method\":\"close\",\"token\":" + tokenValue + "}";
}
std::string openWithId(const std::string& idValue) { return "{\"id\":" + idValue + ",\"method\":\"open\"}"; }
std::string configureWith(const std::string& advertise, const std::string& scan) {
  return "{\"id\":1,\"method\":\"configure\"," + withToken("\"advertise\":" + advertise + ",\"scan\":" + scan) + "}";
}
// An "open" padded with white space to exactly `length` bytes.
std::string paddedOpen(std::size_t length) {
  std::string line = openWithId("1");
  line.insert(line.size() - 1, length - line.size(), ' ');
  return line;
}
std::string ascii(std::size_t count) { return std::string(count, 'p'); }
std::string twoByteCharacters(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
  return text;
}

struct AcceptedCase {
  const char* name;
  std::string line;
  Command expected;
};

class DecodingAccepts : public testing::TestWithParam<AcceptedCase> {};

TEST_P(DecodingAccepts, YieldsTheRecord) {
  auto result = command(GetParam().line);
  ASSERT_TRUE(std::holds_alternative<Command>(result));
  EXPECT_EQ(std::get<Command>(result), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DecodingAccepts,
    testing::Values(
        AcceptedCase{"Open", "{\"id\":1,\"method\":\"open\"}", opened(1)},
        AcceptedCase{"OpenKeysReversed", "{\"method\":\"open\",\"id\":1}", opened(1)},
        AcceptedCase{"IdWithZeroFraction", openWithId("2.0"), opened(2)},
        AcceptedCase{"IdWithExponent", openWithId("7e0"), opened(7)},
        AcceptedCase{"IdWithFractionalExponent", openWithId("1.5e1"), opened(15)},
        AcceptedCase{"LargestId", openWithId("9007199254740991"), opened(9007199254740991)},
        AcceptedCase{"WhiteSpaceAround", " \t\r{ \"id\" : 3 ,\r\"method\":\t\"open\" }\r\t ", opened(3)},
        AcceptedCase{"LongestLine", paddedOpen(16384), opened(1)},
        AcceptedCase{"ConfigureMixedFlags", configureWith("false", "true"), configured(1, token, false, true)},
        AcceptedCase{"LowercaseTokenKeptAsSent",
                     "{\"id\":1,\"method\":\"configure\",\"token\":\"" + lowerToken +
                         "\",\"advertise\":true,\"scan\":false}",
                     configured(1, lowerToken, true, false)},
        AcceptedCase{"RespondWithoutPayload", respondWith(""), responded(1, std::nullopt)},
        AcceptedCase{"RespondWithNullPayload", respondWith(",\"payload\":null"), responded(1, std::nullopt)},
        AcceptedCase{"RespondWithEmptyPayload", respondWith(",\"payload\":\"\""), responded(1, "")},
        AcceptedCase{"RespondLongestAsciiPayload", respondWith(",\"payload\":\"" + ascii(2048) + "\""),
                     responded(1, ascii(2048))},
        AcceptedCase{"RespondPayloadCountedInBytes", respondWith(",\"payload\":\"" + twoByteCharacters(1024) + "\""),
                     responded(1, twoByteCharacters(1024))},
        AcceptedCase{"RespondPayloadEscapesDecoded", respondWith(",\"payload\":\"a\\/b\\u00e9\\ud83d\\ude00\""),
                     responded(1, "a/b\xC3\xA9\xF0\x9F\x98\x80")},
        AcceptedCase{"Close", "{\"id\":4,\"method\":\"close\"," + tokenMember() + "}", closed(4)}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectedCase {
  const char* name;
  std::string line;
};

class DecodingRejects : public testing::TestWithParam<RejectedCase> {};

TEST_P(DecodingRejects, FailsMalformed) {
  auto result = command(GetParam().line);
  ASSERT_TRUE(std::holds_alternative<Failure>(result));
  EXPECT_EQ(std::get<Failure>(result), Failure::malformed);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DecodingRejects,
    testing::Values(
        RejectedCase{"EmptyLine", ""}, RejectedCase{"OnlyWhiteSpace", " \t\r"},
        RejectedCase{"OverLongLine", paddedOpen(16385)}, RejectedCase{"NotJson", "open 1"},
        RejectedCase{"TopLevelArray", "[{\"id\":1,\"method\":\"open\"}]"}, RejectedCase{"TopLevelNumber", "1"},
        RejectedCase{"TopLevelString", "\"open\""}, RejectedCase{"TopLevelNull", "null"},
        RejectedCase{"TwoObjects", openWithId("1") + openWithId("2")},
        RejectedCase{"TrailingText", openWithId("1") + " x"},
        RejectedCase{"RawNulAfterObject", openWithId("1") + std::string(1, '\0') + "junk"},
        RejectedCase{"RawNulInsideString", "{\"id\":1,\"method\":\"op" + std::string(1, '\0') + "en\"}"},
        RejectedCase{"ByteOrderMark", "\xEF\xBB\xBF" + openWithId("1")},
        RejectedCase{"InvalidUtf8InPayload", respondWith(",\"payload\":\"\xFF\"")},
        RejectedCase{"OverlongUtf8InPayload", respondWith(",\"payload\":\"\xC0\xAF\"")},
        RejectedCase{"EncodedSurrogateInPayload", respondWith(",\"payload\":\"\xED\xA0\x80\"")},
        RejectedCase{"LoneSurrogateEscapeInPayload", respondWith(",\"payload\":\"\\ud800\"")},
        RejectedCase{"InvalidUtf8InKey", "{\"id\":1,\"method\":\"open\",\"\xFE\":1}"},
        // Ids.
        RejectedCase{"IdMissing", "{\"method\":\"open\"}"}, RejectedCase{"IdZero", openWithId("0")},
        RejectedCase{"IdNegativeZero", openWithId("-0")}, RejectedCase{"IdNegative", openWithId("-1")},
        RejectedCase{"IdFractional", openWithId("1.5")}, RejectedCase{"IdTinyFraction", openWithId("1.0000000001")},
        RejectedCase{"IdTrue", openWithId("true")}, RejectedCase{"IdFalse", openWithId("false")},
        RejectedCase{"IdNull", openWithId("null")}, RejectedCase{"IdString", openWithId("\"1\"")},
        RejectedCase{"IdArray", openWithId("[1]")}, RejectedCase{"IdObject", openWithId("{\"n\":1}")},
        RejectedCase{"IdAboveLargest", openWithId("9007199254740992")},
        RejectedCase{"IdFarAboveLargest", openWithId("18446744073709551616")},
        RejectedCase{"IdHuge", openWithId("1e300")}, RejectedCase{"IdOverflowsDouble", openWithId("1e400")},
        // Methods.
        RejectedCase{"MethodMissing", "{\"id\":1}"},
        RejectedCase{"MethodCapitalised", "{\"id\":1,\"method\":\"Open\"}"},
        RejectedCase{"MethodUpperCase", "{\"id\":1,\"method\":\"OPEN\"}"},
        RejectedCase{"MethodUnknown", "{\"id\":1,\"method\":\"opens\"}"},
        RejectedCase{"MethodNotString", "{\"id\":1,\"method\":1}"},
        RejectedCase{"MethodNull", "{\"id\":1,\"method\":null}"},
        // Key sets.
        RejectedCase{"OpenWithToken", "{\"id\":1,\"method\":\"open\"," + tokenMember() + "}"},
        RejectedCase{"OpenWithNullToken", "{\"id\":1,\"method\":\"open\",\"token\":null}"},
        RejectedCase{"OpenExtraKey", "{\"id\":1,\"method\":\"open\",\"extra\":1}"},
        RejectedCase{"ConfigureExtraKey",
                     "{\"id\":1,\"method\":\"configure\"," + withToken("\"advertise\":true,\"scan\":true,\"x\":0}")},
        RejectedCase{"RespondExtraKey", respondWith(",\"payload\":\"p\",\"extra\":null")},
        RejectedCase{"CloseExtraKey",
                     "{\"id\":1,\"method\":\"close\"," + withToken("\"requestId\":\"" + requestId + "\"}")},
        RejectedCase{"KeysAreCaseSensitive", "{\"id\":1,\"method\":\"close\",\"Token\":\"" + token + "\"}"},
        RejectedCase{"CloseWithoutToken", "{\"id\":1,\"method\":\"close\"}"},
        RejectedCase{"ConfigureWithoutToken", "{\"id\":1,\"method\":\"configure\",\"advertise\":true,\"scan\":true}"},
        RejectedCase{"RespondWithoutToken", "{\"id\":1,\"method\":\"respond\",\"requestId\":\"" + requestId + "\"}"},
        // Tokens.
        RejectedCase{"TokenNull", closeWithToken("null")}, RejectedCase{"TokenNumber", closeWithToken("7")},
        RejectedCase{"TokenTooShort", closeWithToken("\"" + token.substr(1) + "\"")},
        RejectedCase{"TokenTooLong", closeWithToken("\"" + token + "0\"")},
        RejectedCase{"TokenWithoutHyphens", closeWithToken("\"0F6A7C2E3B1D4E5F9A8B7C6D5E4F3A2B\"")},
        RejectedCase{"TokenInBraces", closeWithToken("\"{" + token + "}\"")},
        RejectedCase{"TokenNotHex", closeWithToken("\"GF6A7C2E-3B1D-4E5F-9A8B-7C6D5E4F3A2B\"")},
        RejectedCase{"TokenHyphenMisplaced", closeWithToken("\"0F6A7C2-E3B1D-4E5F-9A8B-7C6D5E4F3A2B\"")},
        RejectedCase{"TokenWithSpace", closeWithToken("\" " + token.substr(1) + "\"")},
        // Configure flags.
        RejectedCase{"AdvertiseOne", configureWith("1", "true")},
        RejectedCase{"AdvertiseZero", configureWith("0", "true")},
        RejectedCase{"ScanNull", configureWith("true", "null")},
        RejectedCase{"ScanText", configureWith("true", "\"true\"")},
        RejectedCase{"ScanArray", configureWith("true", "[true]")},
        RejectedCase{"ScanMissing", "{\"id\":1,\"method\":\"configure\"," + withToken("\"advertise\":true}")},
        // Respond.
        RejectedCase{"RequestIdMissing", "{\"id\":1,\"method\":\"respond\"," + withToken("\"payload\":\"p\"}")},
        RejectedCase{"RequestIdNotUuid",
                     "{\"id\":1,\"method\":\"respond\"," + withToken("\"requestId\":\"request-1\"}")},
        RejectedCase{"RequestIdNumber", "{\"id\":1,\"method\":\"respond\"," + withToken("\"requestId\":1}")},
        RejectedCase{"PayloadTooLong", respondWith(",\"payload\":\"" + ascii(2049) + "\"")},
        RejectedCase{"PayloadTooManyBytes", respondWith(",\"payload\":\"" + twoByteCharacters(1024) + "p\"")},
        RejectedCase{"PayloadNumber", respondWith(",\"payload\":5")},
        RejectedCase{"PayloadBoolean", respondWith(",\"payload\":true")},
        RejectedCase{"PayloadArray", respondWith(",\"payload\":[\"p\"]")},
        RejectedCase{"PayloadObject", respondWith(",\"payload\":{}")}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nearby::NearbyHelperWire
