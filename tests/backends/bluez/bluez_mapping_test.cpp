/*
 * Checks the conversions between what BlueZ says over D-Bus and the project's own BLE types, with
 * no bus involved. Tables of inputs and expected results are run through a conversion in a loop,
 * and a failing row prints its input so that it can be found. Some tests chain two conversions and
 * expect the starting value back, which keeps both directions in agreement. The last test drives a
 * BluezRemoteCentral, whose update length follows from the MTU last set on it.
 */
#include "backends/bluez/bluez_mapping.hpp"

#include <gtest/gtest.h>

#include "backends/bluez/bluez_remote_central.hpp"

namespace nearby::bluez {
namespace {

struct FlagsCase {
  std::vector<std::string> flags;
  std::uint8_t properties;
};

// Flags combine bit by bit: read 0x02, write 0x08 and notify 0x10 give 0x1A. The encrypted and
// secure variants fold into the bit of the plain operation, so the security demand is not kept in
// this direction. An unknown flag adds nothing and a repeated one changes nothing.
TEST(BluezFlags, FlagsBecomePropertyBits) {
  const std::vector<FlagsCase> cases = {
      {{}, 0x00},
      {{"write"}, ble::property::write},
      {{"notify"}, ble::property::notify},
      {{"write-without-response"}, ble::property::writeWithoutResponse},
      {{"indicate"}, ble::property::indicate},
      {{"read", "write", "notify"}, 0x1A},
      {{"encrypt-write"}, ble::property::write},
      {{"encrypt-authenticated-write", "secure-notify"}, 0x18},
      {{"encrypt-indicate"}, ble::property::indicate},
      {{"reliable-write"}, 0x80},
      {{"no-such-flag"}, 0x00},
      {{"write", "write"}, ble::property::write},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(propertiesFromFlags(c.flags), c.properties) << ::testing::PrintToString(c.flags);
  }
}

TEST(BluezFlags, ExportedFlagsOfTheIdentityCharacteristics) {
  EXPECT_EQ(flagsFromProperties(ble::property::write), std::vector<std::string>{"write"});
  EXPECT_EQ(flagsFromProperties(ble::property::notify), std::vector<std::string>{"notify"});
  // Vectors compare in order, so write has to be listed before notify.
  EXPECT_EQ(flagsFromProperties(ble::property::write | ble::property::notify),
            (std::vector<std::string>{"write", "notify"}));
  EXPECT_TRUE(flagsFromProperties(0).empty());
}

TEST(BluezFlags, EveryPropertySetSurvivesTheRoundTripThroughBluez) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int bits = 0; bits < 256; ++bits) {
    const auto properties = static_cast<std::uint8_t>(bits);
    // All 256 values pass only if each bit is written as a flag that reads back as that bit alone.
    EXPECT_EQ(propertiesFromFlags(flagsFromProperties(properties)), properties) << bits;
  }
}

// An empty error stands for success, where the write gets an ordinary reply instead of an error.
struct AttCase {
  std::uint8_t code;
  std::optional<DbusError> error;
};

// Codes with a BlueZ error of their own use its name, as 0x03 and 0x0D do. 0x0E and 0x85 go out as
// Failed, with the code as lower-case hex text in the message. 0x42 cannot be carried that way and
// is replaced by 0x0e.
TEST(BluezAttErrors, ResultsBecomeTheErrorsBluezExpects) {
  const std::vector<AttCase> cases = {
      {0x00, std::nullopt},
      {0x03, DbusError{"org.bluez.Error.NotPermitted", "Write not permitted"}},
      {0x0D, DbusError{"org.bluez.Error.InvalidValueLength", "Invalid value length"}},
      {0x0E, DbusError{"org.bluez.Error.Failed", "0x0e"}},
      {0x85, DbusError{"org.bluez.Error.Failed", "0x85"}},
      {0x42, DbusError{"org.bluez.Error.Failed", "0x0e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeErrorForAttResult(static_cast<ble::AttResult>(c.code)), c.error) << int(c.code);
  }
}

TEST(BluezAttErrors, TheRemoteReceivesTheCodeTheRadioChose) {
  // What bluetoothd makes of our reply must be the very ATT code the radio answered with.
  for (std::uint8_t code : {0x03, 0x06, 0x07, 0x08, 0x0D, 0x0E, 0x80, 0x9F}) {
    auto error = writeErrorForAttResult(static_cast<ble::AttResult>(code));
    // The optional is dereferenced on the next line, so the test has to stop here if a code
    // produced no error.
    ASSERT_TRUE(error.has_value()) << int(code);
    EXPECT_EQ(attCodeForWriteError(*error), code) << int(code);
  }
  // Codes a reply cannot carry arrive as "unlikely error".
  for (std::uint8_t code : {0x01, 0x11, 0x42, 0xA0, 0xFF}) {
    EXPECT_EQ(attCodeForWriteError(*writeErrorForAttResult(static_cast<ble::AttResult>(code))), 0x0E) << int(code);
  }
}

// A Failed message is read as a number, in hex or decimal: "0x90" and "144" both give 0x90. Text
// that is no number gives 0x80, while 0xa0 lies just past 0x9F, the end of the application error
// range, and gives 0x0E. Error names without a meaning of their own also end as 0x0E.
TEST(BluezAttErrors, BluezReadingOfErrorReplies) {
  const std::vector<std::pair<DbusError, std::uint8_t>> cases = {
      {{"org.bluez.Error.Failed", "boom"}, 0x80},
      {{"org.bluez.Error.Failed", "0x90"}, 0x90},
      {{"org.bluez.Error.Failed", "144"}, 0x90},
      {{"org.bluez.Error.Failed", "0xa0"}, 0x0E},
      {{"org.bluez.Error.Failed", ""}, 0x0E},
      {{"org.bluez.Error.NotSupported", ""}, 0x06},
      {{"org.bluez.Error.NotAuthorized", ""}, 0x08},
      {{"org.bluez.Error.InvalidOffset", ""}, 0x07},
      {{"org.bluez.Error.InProgress", ""}, 0xFE},
      {{"org.bluez.Error.Whatever", ""}, 0x0E},
      {{"org.freedesktop.DBus.Error.NoReply", ""}, 0x0E},
  };
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(attCodeForWriteError(error), code) << error.name << " " << error.message;
  }
}

// The digits after the d are hexadecimal, two for the major version and two for the minor: 0542
// gives 5 and 0x42, which is 66. Vendor 1D6B and product 0246 must both match, and exactly four
// digits must follow. Letter case does not matter.
TEST(BluezVersionTest, ReadFromTheAdapterModalias) {
  const std::vector<std::pair<std::string, std::optional<BluezVersion>>> cases = {
      {"usb:v1D6Bp0246d0542", BluezVersion{5, 66}},
      {"usb:v1d6bp0246d054c", BluezVersion{5, 76}},
      {"bluetooth:v1D6Bp0246d0550", BluezVersion{5, 80}},
      {"USB:V1D6BP0246D0600", BluezVersion{6, 0}},
      {"usb:v05ACp8290d0100", std::nullopt},  // a vendor's device id: no BlueZ version in it
      {"usb:v1D6Bp0247d0542", std::nullopt},
      {"usb:v1D6Bp0246d054", std::nullopt},
      {"usb:v1D6Bp0246d0542x", std::nullopt},
      {"usb:v1D6Bp0246dZZ42", std::nullopt},
      {"pci:v1D6Bp0246d0542", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [modalias, version] : cases) {
    EXPECT_EQ(versionFromModalias(modalias), version) << modalias;
  }
}

// The major version decides first: 6.0 qualifies although its minor 0 is below 76. An unknown
// version counts as too old.
TEST(BluezVersionTest, PerDeviceNotificationsFrom576On) {
  EXPECT_FALSE(hasPerDeviceNotify(std::nullopt));
  EXPECT_FALSE(hasPerDeviceNotify(BluezVersion{5, 66}));
  EXPECT_FALSE(hasPerDeviceNotify(BluezVersion{5, 75}));
  EXPECT_TRUE(hasPerDeviceNotify(BluezVersion{5, 76}));
  EXPECT_TRUE(hasPerDeviceNotify(BluezVersion{5, 80}));
  EXPECT_TRUE(hasPerDeviceNotify(BluezVersion{6, 0}));
}

// On 5.66 a report of 517 is kept and 518 becomes 23. From 5.67 on, 672 passes unchanged, and so
// it does with an unknown version, which is therefore not treated as an old one here.
TEST(BluezVersionTest, Before567AReportAboveTheLargestAttMtuLeavesOnlyTheDefault) {
  struct Case {
    std::uint16_t reported;
    std::optional<BluezVersion> version;
    std::uint16_t mtu;
  };
  const std::vector<Case> cases = {
      {672, BluezVersion{5, 66}, 23},  {518, BluezVersion{5, 66}, 23},  {517, BluezVersion{5, 66}, 517},
      {185, BluezVersion{5, 66}, 185}, {672, BluezVersion{5, 67}, 672}, {672, BluezVersion{5, 82}, 672},
      {672, std::nullopt, 672},
  };
  for (const auto& [reported, version, mtu] : cases) {
    // A version of -1 in the failure text means that the version was unknown.
    EXPECT_EQ(notificationMtu(reported, version), mtu) << reported << " " << (version ? version->minor : -1);
  }
}

TEST(BluezPeerIdentifier, StableForOneDeviceAndDistinctOtherwise) {
  const Uuid base = peerIdentifier("hci0", "AA:BB:CC:DD:EE:FF", "random");
  EXPECT_EQ(peerIdentifier("hci0", "AA:BB:CC:DD:EE:FF", "random"), base);
  EXPECT_EQ(peerIdentifier("hci0", "aa:bb:cc:dd:ee:ff", "random"), base);
  // Each entry differs from the base in a single input, so an identifier that ignored the adapter,
  // the address or its type would be caught.
  const std::vector<Uuid> others = {
      peerIdentifier("hci1", "AA:BB:CC:DD:EE:FF", "random"), peerIdentifier("hci0", "AA:BB:CC:DD:EE:FE", "random"),
      peerIdentifier("hci0", "AA:BB:CC:DD:EE:FF", "public"), peerIdentifier("hci0", "AA:BB:CC:DD:EE:FF", ""),
      peerIdentifier("hci0", "not an address", "random"),
  };
  for (std::size_t i = 0; i < others.size(); ++i) {
    EXPECT_NE(others[i], base) << i;
    // Starting at i + 1 compares each pair once and never an entry with itself.
    for (std::size_t j = i + 1; j < others.size(); ++j) EXPECT_NE(others[i], others[j]) << i << " " << j;
  }
}

// The address fills the first six bytes in its written order, so 01 lands in byte 0 and AB in byte
// 5.
TEST(BluezPeerIdentifier, IsAWellFormedUuid) {
  const auto bytes = peerIdentifier("hci0", "01:23:45:67:89:AB", "public").bytes();
  EXPECT_EQ(bytes[6] >> 4, 8);       // version 8: a layout of our own
  EXPECT_EQ(bytes[8] & 0xC0, 0x80);  // RFC 4122 variant
  EXPECT_EQ(bytes[0], 0x01);         // the address is kept in the clear
  EXPECT_EQ(bytes[5], 0xAB);
}

TEST(BluezPaths, PartsOfObjectPaths) {
  EXPECT_EQ(adapterNameOfPath("/org/bluez/hci0"), "hci0");
  EXPECT_EQ(adapterNameOfPath("/org/bluez/hci1/dev_AA_BB_CC_DD_EE_FF"), "hci1");
  EXPECT_EQ(adapterNameOfPath("/nearby/helper/application1"), "");

  // Underscores turn into colons, and the device must be the last part of the path. A service
  // below it, a shortened address or a bare adapter path gives no address.
  EXPECT_EQ(addressOfDevicePath("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_0F"), "AA:BB:CC:DD:EE:0F");
  EXPECT_EQ(addressOfDevicePath("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_0F/service0001"), std::nullopt);
  EXPECT_EQ(addressOfDevicePath("/org/bluez/hci0/dev_AA_BB"), std::nullopt);
  EXPECT_EQ(addressOfDevicePath("/org/bluez/hci0"), std::nullopt);

  // Unlike addressOfDevicePath, devicePathOf accepts deeper paths and cuts them back to the
  // device. Where there is no valid device part it returns an empty string rather than an empty
  // optional.
  const std::string device = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_0F";
  EXPECT_EQ(devicePathOf(device), device);
  EXPECT_EQ(devicePathOf(device + "/service000a"), device);
  EXPECT_EQ(devicePathOf(device + "/service000a/char000b"), device);
  EXPECT_EQ(devicePathOf("/org/bluez/hci0"), "");
  EXPECT_EQ(devicePathOf("/org/bluez/hci0/dev_XY"), "");

  // A path lies within itself. hci01 begins with the text of hci0 but is another adapter, so a
  // plain prefix comparison is not enough: the match has to end at a slash or at the end of the
  // path.
  EXPECT_TRUE(isPathWithin("/org/bluez/hci0", "/org/bluez/hci0"));
  EXPECT_TRUE(isPathWithin("/org/bluez/hci0/dev_1", "/org/bluez/hci0"));
  EXPECT_FALSE(isPathWithin("/org/bluez/hci01", "/org/bluez/hci0"));
  EXPECT_FALSE(isPathWithin("/org/bluez", "/org/bluez/hci0"));
}

TEST(BluezPaths, UuidsAreWrittenInLowerCase) {
  EXPECT_EQ(bluezUuidText(*Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA20")),
            "8bd02d79-b379-4942-8da6-15b6f14afa20");
}

TEST(BluezRemoteCentralTest, UpdateLengthFollowsTheMtuOfItsWrites) {
  // A multiple-value notification spends 5 bytes of the MTU on its opcode, handle and length.
  BluezRemoteCentral central(Uuid::random(), "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
  EXPECT_EQ(central.maximumUpdateValueLength(), 18u);  // ATT default until the first write
  const std::vector<std::pair<std::uint16_t, std::size_t>> cases = {
      {23, 18}, {185, 180}, {517, 512}, {672, 512}, {2, 0}};
  // The length is the MTU minus 5, held between 0 and 512: 185 gives 180, 672 would give 667 but
  // is capped, and 2 gives 0 instead of wrapping to a huge unsigned number.
  for (const auto& [mtu, length] : cases) {
    central.setMtu(mtu);
    EXPECT_EQ(central.maximumUpdateValueLength(), length) << mtu;
  }
}

}  // namespace
}  // namespace nearby::bluez
