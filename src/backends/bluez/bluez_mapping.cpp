#include "backends/bluez/bluez_mapping.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace nearby::bluez {
namespace {

constexpr std::string_view errorPrefix = "org.bluez.Error.";

// Property bits the platform interface has no names for.
constexpr std::uint8_t broadcastBit = 0x01;
constexpr std::uint8_t readBit = 0x02;
constexpr std::uint8_t signedWriteBit = 0x40;
constexpr std::uint8_t extendedBit = 0x80;

struct FlagBit {
  std::string_view flag;
  std::uint8_t bit;
};

// What BlueZ itself accepts and reports; several flags stand for the same property bit.
constexpr std::array<FlagBit, 24> flagBits{{
    {"broadcast", broadcastBit},
    {"read", readBit},
    {"encrypt-read", readBit},
    {"encrypt-authenticated-read", readBit},
    {"secure-read", readBit},
    {"write-without-response", ble::property::writeWithoutResponse},
    {"write", ble::property::write},
    {"encrypt-write", ble::property::write},
    {"encrypt-authenticated-write", ble::property::write},
    {"secure-write", ble::property::write},
    {"notify", ble::property::notify},
    {"encrypt-notify", ble::property::notify},
    {"encrypt-authenticated-notify", ble::property::notify},
    {"secure-notify", ble::property::notify},
    {"indicate", ble::property::indicate},
    {"encrypt-indicate", ble::property::indicate},
    {"encrypt-authenticated-indicate", ble::property::indicate},
    {"secure-indicate", ble::property::indicate},
    {"authenticated-signed-writes", signedWriteBit},
    {"extended-properties", extendedBit},
    {"reliable-write", extendedBit},
    {"writable-auxiliaries", extendedBit},
    {"mic-64-write", ble::property::write},
    {"mic-128-write", ble::property::write},
}};

// The one flag we export for each property bit.
constexpr std::array<FlagBit, 8> exportedFlags{{
    {"broadcast", broadcastBit},
    {"read", readBit},
    {"write-without-response", ble::property::writeWithoutResponse},
    {"write", ble::property::write},
    {"notify", ble::property::notify},
    {"indicate", ble::property::indicate},
    {"authenticated-signed-writes", signedWriteBit},
    {"extended-properties", extendedBit},
}};

std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 6>> parseAddress(std::string_view address) {
  if (address.size() != 17) return std::nullopt;
  std::array<std::uint8_t, 6> bytes{};
  for (std::size_t i = 0; i < 6; ++i) {
    int high = hexDigit(address[i * 3]);
    int low = hexDigit(address[i * 3 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    if (i < 5 && address[i * 3 + 2] != ':') return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string failedWithCode(std::uint8_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", code);
  return text;
}

}  // namespace

std::uint8_t propertiesFromFlags(const std::vector<std::string>& flags) {
  std::uint8_t properties = 0;
  for (const auto& flag : flags) {
    for (const auto& entry : flagBits) {
      if (entry.flag == flag) properties |= entry.bit;
    }
  }
  return properties;
}

std::vector<std::string> flagsFromProperties(std::uint8_t properties) {
  std::vector<std::string> flags;
  for (const auto& entry : exportedFlags) {
    if (properties & entry.bit) flags.emplace_back(entry.flag);
  }
  return flags;
}

std::optional<DbusError> writeErrorForAttResult(ble::AttResult result) {
  const auto code = static_cast<std::uint8_t>(result);
  const std::string prefix(errorPrefix);
  switch (code) {
    case 0x00: return std::nullopt;
    case 0x03: return DbusError{prefix + "NotPermitted", "Write not permitted"};
    case 0x06: return DbusError{prefix + "NotSupported", "Not supported"};
    case 0x07: return DbusError{prefix + "InvalidOffset", "Invalid offset"};
    case 0x08: return DbusError{prefix + "NotAuthorized", "Not authorized"};
    case 0x0D: return DbusError{prefix + "InvalidValueLength", "Invalid value length"};
    default: break;
  }
  // Only the application range can be carried as a number; everything else becomes
  // "unlikely error", which BlueZ also uses for a number outside that range.
  if (code >= 0x80 && code <= 0x9F) return DbusError{prefix + "Failed", failedWithCode(code)};
  return DbusError{prefix + "Failed", failedWithCode(0x0E)};
}

std::uint8_t attCodeForWriteError(const DbusError& error) {
  const std::string_view name = error.name;
  if (name.substr(0, errorPrefix.size()) != errorPrefix) return 0x0E;
  const std::string_view kind = name.substr(errorPrefix.size());
  if (kind == "Failed") {
    const std::string message = error.message;
    char* end = nullptr;
    const long code = std::strtol(message.c_str(), &end, 0);
    if (end == nullptr || *end != '\0') return 0x80;
    if (code < 0x80 || code > 0x9F) return 0x0E;
    return static_cast<std::uint8_t>(code);
  }
  if (kind == "NotSupported") return 0x06;
  if (kind == "NotAuthorized") return 0x08;
  if (kind == "InvalidValueLength") return 0x0D;
  if (kind == "InvalidOffset") return 0x07;
  if (kind == "InProgress") return 0xFE;
  if (kind == "ImproperlyConfigured") return 0xFD;
  if (kind == "NotPermitted") return 0x03;  // the write flavour of "not permitted"
  return 0x0E;
}

std::optional<BluezVersion> versionFromModalias(std::string_view modalias) {
  constexpr std::string_view bluezDeviceId = "v1D6Bp0246d";
  std::string_view rest;
  for (std::string_view source : {std::string_view("usb:"), std::string_view("bluetooth:")}) {
    if (modalias.size() > source.size() && equalsIgnoringCase(modalias.substr(0, source.size()), source)) {
      rest = modalias.substr(source.size());
      break;
    }
  }
  if (rest.size() != bluezDeviceId.size() + 4) return std::nullopt;
  if (!equalsIgnoringCase(rest.substr(0, bluezDeviceId.size()), bluezDeviceId)) return std::nullopt;
  int digits[4];
  for (std::size_t i = 0; i < 4; ++i) {
    digits[i] = hexDigit(rest[bluezDeviceId.size() + i]);
    if (digits[i] < 0) return std::nullopt;
  }
  return BluezVersion{digits[0] << 4 | digits[1], digits[2] << 4 | digits[3]};
}

bool hasPerDeviceNotify(const std::optional<BluezVersion>& version) {
  return version.has_value() && *version >= BluezVersion{5, 76};
}

std::uint16_t notificationMtu(std::uint16_t reported, const std::optional<BluezVersion>& version) {
  constexpr std::uint16_t largestAttMtu = 517;
  const bool mayHideTheFixedBearer = version.has_value() && *version < BluezVersion{5, 67};
  return mayHideTheFixedBearer && reported > largestAttMtu ? attDefaultMtu : reported;
}

Uuid peerIdentifier(std::string_view adapter, std::string_view address, std::string_view addressType) {
  Uuid::Bytes bytes{};
  std::uint8_t typeCode = 2;
  if (addressType == "public") typeCode = 0;
  if (addressType == "random") typeCode = 1;
  if (auto parsed = parseAddress(address)) {
    for (std::size_t i = 0; i < 6; ++i) bytes[i] = (*parsed)[i];
  } else {
    const std::uint64_t hash = fnv1a(address);
    for (std::size_t i = 0; i < 6; ++i) bytes[i] = static_cast<std::uint8_t>(hash >> (8 * i));
    typeCode = static_cast<std::uint8_t>(typeCode | 0x08);
  }
  const std::uint64_t adapterHash = fnv1a(adapter);
  auto hashByte = [&](int i) { return static_cast<std::uint8_t>(adapterHash >> (8 * i)); };
  // Version 8 (custom layout), RFC 4122 variant.
  bytes[6] = static_cast<std::uint8_t>(0x80 | typeCode);
  bytes[7] = hashByte(0);
  bytes[8] = static_cast<std::uint8_t>(0x80 | (hashByte(1) & 0x3F));
  for (int i = 2; i < 8; ++i) bytes[static_cast<std::size_t>(7 + i)] = hashByte(i);
  bytes[15] = static_cast<std::uint8_t>(hashByte(0) ^ hashByte(7) ^ 0x5A);
  return Uuid(bytes);
}

std::string adapterNameOfPath(std::string_view path) {
  constexpr std::string_view root = "/org/bluez/";
  if (path.substr(0, root.size()) != root) return {};
  std::string_view rest = path.substr(root.size());
  return std::string(rest.substr(0, rest.find('/')));
}

std::optional<std::string> addressOfDevicePath(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view segment = path.substr(slash + 1);
  constexpr std::string_view prefix = "dev_";
  if (segment.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string address(segment.substr(prefix.size()));
  for (auto& c : address) {
    if (c == '_') c = ':';
  }
  if (!parseAddress(address)) return std::nullopt;
  return address;
}

std::string devicePathOf(std::string_view path) {
  const auto start = path.find("/dev_");
  if (start == std::string_view::npos) return {};
  const auto end = path.find('/', start + 1);
  std::string_view device = path.substr(0, end);
  if (!addressOfDevicePath(device)) return {};
  return std::string(device);
}

bool isPathWithin(std::string_view path, std::string_view parent) {
  if (path.size() < parent.size() || path.substr(0, parent.size()) != parent) return false;
  return path.size() == parent.size() || path[parent.size()] == '/';
}

std::string bluezUuidText(const Uuid& uuid) {
  std::string text = uuid.text();
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace nearby::bluez
