#include "backends/bluez/stale_services.hpp"

#include <algorithm>

namespace nearby::bluez::stale_services {

namespace {

const Uuid genericAccess = *Uuid::parse("00001800-0000-1000-8000-00805F9B34FB");
const Uuid genericAttribute = *Uuid::parse("00001801-0000-1000-8000-00805F9B34FB");

bool shows(const DeviceRecord& device, const Uuid& uuid) {
  return std::find(device.uuids.begin(), device.uuids.end(), uuid) != device.uuids.end();
}

}  // namespace

bool shownWithoutWantedService(const DeviceRecord& device, const std::vector<Uuid>& wanted) {
  if (wanted.empty() || device.connected || device.paired) return false;
  if (!shows(device, genericAccess) && !shows(device, genericAttribute)) return false;
  return std::none_of(wanted.begin(), wanted.end(), [&](const Uuid& uuid) { return shows(device, uuid); });
}

}  // namespace nearby::bluez::stale_services
