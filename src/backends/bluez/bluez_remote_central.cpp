#include "backends/bluez/bluez_remote_central.hpp"

#include <algorithm>

namespace nearby::bluez {
namespace {

// bluetoothd cuts a notification silently to what fits one PDU. To a client that takes
// multiple-value notifications it sends them as such: an opcode, then a handle and a length
// for each value, so 5 bytes of the MTU are not the value's.
constexpr std::size_t notificationOverhead = 5;
constexpr std::size_t largestAttValue = 512;

}  // namespace

std::size_t BluezRemoteCentral::maximumUpdateValueLength() const {
  const std::size_t mtu = std::max<std::size_t>(mtu_, notificationOverhead);
  return std::min(mtu - notificationOverhead, largestAttValue);
}

}  // namespace nearby::bluez
