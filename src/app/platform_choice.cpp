#include "app/platform_choice.hpp"

#include <cstdlib>
#include <string>

#include "backends/simulated/socket_air_platform.hpp"
#include "backends/unsupported/unsupported_platform.hpp"

namespace nearby {
namespace {

// Names the directory of a simulated air shared with other helpers; set by test harnesses and
// demonstrations, never by a parent application in production.
constexpr const char* simulatedAirVariable = "NEARBY_SIMULATED_AIR";

}  // namespace

std::unique_ptr<ble::Platform> choosePlatform(AsioLoop& loop) {
  if (const char* directory = std::getenv(simulatedAirVariable); directory && *directory) {
    return std::make_unique<sim::SocketAirPlatform>(loop, std::string(directory));
  }
  // No working stack yet: the parent sees "available" false and everything else stays quiet.
  return std::make_unique<UnsupportedPlatform>(loop);
}

}  // namespace nearby
