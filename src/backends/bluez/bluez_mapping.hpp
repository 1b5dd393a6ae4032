#pragma once

// Translations between BlueZ's D-Bus vocabulary and the platform interface. Pure functions, no bus.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/uuid.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {

// GattCharacteristic1.Flags -> property bits. Security variants ("encrypt-write", ...) count as
// the plain property they qualify; flags without a property bit are ignored.
std::uint8_t propertiesFromFlags(const std::vector<std::string>& flags);
// Property bits of a local characteristic -> the Flags we export to BlueZ.
std::vector<std::string> flagsFromProperties(std::uint8_t properties);

struct DbusError {
  std::string name;
  std::string message;
  bool operator==(const DbusError&) const = default;
};

// The error our WriteValue handler returns so that BlueZ answers the remote with `result`;
// none means an empty (successful) reply.
std::optional<DbusError> writeErrorForAttResult(ble::AttResult result);
// The ATT error code BlueZ's GATT server sends for an error reply to WriteValue.
std::uint8_t attCodeForWriteError(const DbusError& error);

struct BluezVersion {
  int major = 0;
  int minor = 0;
  auto operator<=>(const BluezVersion&) const = default;
};

// Adapter1.Modalias carries BlueZ's own version when the device id is BlueZ's default
// ("usb:v1D6Bp0246d0542" is 5.66). Any other device id says nothing about the version.
std::optional<BluezVersion> versionFromModalias(std::string_view modalias);
// The ATT MTU of a bearer before any exchange, and the smallest there is.
inline constexpr std::uint16_t attDefaultMtu = 23;

// From 5.76 each subscribed device gets its own AcquireNotify channel, so a notification can
// reach one central only.
bool hasPerDeviceNotify(const std::optional<BluezVersion>& version);
// The MTU a notification to a central gets through with, from the MTU bluetoothd reports for
// the link (the largest of its bearers'). Before 5.67 bluetoothd could send its own Exchange MTU
// request over an Enhanced ATT bearer, where the peer refuses it; when the peer's request to us
// was refused too, the link's fixed bearer keeps the ATT default at the central, and a longer
// notification reaches it cut short. A report above the largest ATT MTU (517) is then an
// enhanced bearer's L2CAP MTU and says nothing of the fixed bearer: only the default is sure.
// An unknown version is taken to be a later one.
std::uint16_t notificationMtu(std::uint16_t reported, const std::optional<BluezVersion>& version);

// A stable identifier for a remote device as seen from one adapter. Addresses are kept in the
// clear so that two devices on one adapter never share an identifier.
Uuid peerIdentifier(std::string_view adapter, std::string_view address, std::string_view addressType);

// "/org/bluez/hci0" -> "hci0"; "/org/bluez/hci0/dev_.." -> "hci0".
std::string adapterNameOfPath(std::string_view path);
// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" -> "AA:BB:CC:DD:EE:FF".
std::optional<std::string> addressOfDevicePath(std::string_view path);
// The device an object path belongs to: "/org/bluez/hci0/dev_../service000a/char000b" ->
// "/org/bluez/hci0/dev_.."; empty when the path lies below no device.
std::string devicePathOf(std::string_view path);
// True when `path` is `parent` itself or lies below it.
bool isPathWithin(std::string_view path, std::string_view parent);

// UUID text as BlueZ writes it (lower case).
std::string bluezUuidText(const Uuid& uuid);

}  // namespace nearby::bluez
