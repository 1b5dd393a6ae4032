#include "backends/corebluetooth/cb_bookkeeping.hpp"

#include <cctype>

namespace nearby::corebluetooth {
namespace {

// The Bluetooth base UUID a short form is placed into.
constexpr std::string_view baseUuidTail = "-0000-1000-8000-00805F9B34FB";

bool allHex(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> uuidFromAttributeText(std::string_view text) {
  if ((text.size() == 4 || text.size() == 8) && allHex(text)) {
    std::string full(8 - text.size(), '0');
    full += text;
    full += baseUuidTail;
    return Uuid::parse(full);
  }
  return Uuid::parse(text);
}

ble::ManagerState managerStateFromRaw(long raw) {
  switch (raw) {
    case 1: return ble::ManagerState::resetting;
    case 2: return ble::ManagerState::unsupported;
    case 3: return ble::ManagerState::unauthorized;
    case 4: return ble::ManagerState::poweredOff;
    case 5: return ble::ManagerState::poweredOn;
    default: return ble::ManagerState::unknown;
  }
}

ble::PeripheralState peripheralStateFromRaw(long raw) {
  switch (raw) {
    case 1: return ble::PeripheralState::connecting;
    case 2: return ble::PeripheralState::connected;
    case 3: return ble::PeripheralState::disconnecting;
    default: return ble::PeripheralState::disconnected;
  }
}

long writeTypeRaw(ble::WriteType type) { return type == ble::WriteType::withResponse ? 0 : 1; }

long attErrorRaw(ble::AttResult result) { return static_cast<long>(result); }

std::uint8_t propertiesFromRaw(unsigned long raw) {
  return static_cast<std::uint8_t>(raw & (ble::property::writeWithoutResponse | ble::property::write |
                                          ble::property::notify | ble::property::indicate));
}

unsigned long propertiesRaw(std::uint8_t properties) { return propertiesFromRaw(properties); }

unsigned long permissionsRaw(std::uint8_t permissions) {
  return permissions & (ble::permission::readable | ble::permission::writeable);
}

ble::Error errorFrom(std::string_view domain, long code, std::string_view description) {
  std::string message(domain);
  message += ' ';
  message += std::to_string(code);
  if (!description.empty()) {
    message += ": ";
    message += description;
  }
  return ble::Error{std::move(message)};
}

}  // namespace nearby::corebluetooth
