#pragma once

#include <memory>

#include "app/helper_loop.hpp"
#include "platform/ble.hpp"

namespace nearby {

// The Bluetooth LE platform this helper runs its radios on. The loop outlives it.
std::unique_ptr<ble::Platform> choosePlatform(HelperLoop& loop);

}  // namespace nearby
