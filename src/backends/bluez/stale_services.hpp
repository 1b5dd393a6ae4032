#pragma once

#include <vector>

#include "backends/bluez/bluez_objects.hpp"
#include "common/uuid.hpp"

namespace nearby::bluez::stale_services {

// bluetoothd shows a device's advertised UUIDs until it has resolved the device's services over
// a link, and from then on the services it found, also once the link is gone. When the peer's
// application left while that link was up (the helper ended, or started again), the device is
// shown without our service from then on, however it advertises, and would never be reported
// again. Only forgetting the device has bluetoothd make it anew from its next advertisement.
//
// True when DEVICE is shown that way: no link, not paired, its UUIDs those of resolved services
// (Generic Access or Generic Attribute, which advertisements do not carry) and none of WANTED.
bool shownWithoutWantedService(const DeviceRecord& device, const std::vector<Uuid>& wanted);

}  // namespace nearby::bluez::stale_services
