#include "backends/bluez/bluez_remote_central.hpp"

#include <algorithm>

namespace nearby::bluez {
namespace {

constexpr std::size_t attHeaderBytes = 3;
constexpr std::size_t largestAttValue = 512;

}  // namespace

std::size_t BluezRemoteCentral::maximumUpdateValueLength() const {
  // bluetoothd silently cuts notifications to MTU - 3.
  const std::size_t mtu = std::max<std::size_t>(mtu_, attHeaderBytes);
  return std::min(mtu - attHeaderBytes, largestAttValue);
}

}  // namespace nearby::bluez
