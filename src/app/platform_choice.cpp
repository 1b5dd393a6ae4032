#include "app/platform_choice.hpp"

#include "backends/unsupported/unsupported_platform.hpp"

namespace nearby {

std::unique_ptr<ble::Platform> choosePlatform(MainLoop& loop) {
  // No working stack yet: the parent sees "available" false and everything else stays quiet.
  return std::make_unique<UnsupportedPlatform>(loop);
}

}  // namespace nearby
