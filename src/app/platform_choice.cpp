#include "app/platform_choice.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#ifdef __APPLE__
#include "backends/corebluetooth/cb_platform.hpp"
#else
#include "backends/bluez/bluez_platform.hpp"
#endif
#include "backends/simulated/socket_air_platform.hpp"
#include "backends/unsupported/unsupported_platform.hpp"
#include "loop/threaded_sockets.hpp"

namespace nearby {
namespace {

// Names the directory of a simulated air shared with other helpers; set by test harnesses and
// demonstrations, never by a parent application in production.
constexpr const char* simulatedAirVariable = "NEARBY_SIMULATED_AIR";
// Selects a Bluetooth adapter other than the first powered one, for example "hci1".
constexpr const char* adapterVariable = "NEARBY_BLUETOOTH_ADAPTER";

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// The name becomes part of a D-Bus object path, so only an adapter's own kind of name passes.
bool isAdapterName(std::string_view name) {
  return !name.empty() && name.size() <= 32 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

}  // namespace

std::unique_ptr<ble::Platform> choosePlatform(HelperLoop& loop) {
  if (auto directory = environment(simulatedAirVariable); !directory.empty()) {
#ifdef NEARBY_DISPATCH_MAIN
    // The air's sockets are Asio's, which cannot wait on the main queue: a thread of their own
    // waits for them and hands every completion to the main queue.
    return std::make_unique<sim::SocketAirPlatform>(loop, std::make_unique<ThreadedSockets>(loop),
                                                    std::string(directory));
#else
    return std::make_unique<sim::SocketAirPlatform>(loop, std::string(directory));
#endif
  }
  auto adapter = environment(adapterVariable);
  if (!adapter.empty() && !isAdapterName(adapter)) {
    // No adapter can have that name: the parent sees "available" false, as for a missing one.
    return std::make_unique<UnsupportedPlatform>(loop);
  }
#ifdef __APPLE__
  // CoreBluetooth chooses the adapter itself.
  return makeCoreBluetoothPlatform(loop);
#else
  return makeBluezPlatform(loop, BluezOptions{.adapter = std::string(adapter), .busAddress = {}});
#endif
}

}  // namespace nearby
