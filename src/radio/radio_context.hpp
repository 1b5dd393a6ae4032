#pragma once

#include <functional>
#include <string>

#include "common/json.hpp"
#include "common/secure_random.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby {

// Where a radio's events go: an event name and its field map.
using EmitCallback = std::function<void(const std::string& name, JsonObject fields)>;

// What a radio runs on: the main loop (clock and timers), the Bluetooth platform and the random
// source of everything it makes up: its token, device ids, request ids and challenges. The
// process gives it the kernel's secure source; tests on virtual time give it a seeded one, so a
// run can be replayed. All outlive the radio.
struct RadioContext {
  MainLoop& loop;
  ble::Platform& platform;
  SecureRandom random = fillSecureRandom;
};

}  // namespace nearby
