#pragma once

// What every radio behaviour test starts from: one virtual-time loop, one simulated air, the host
// the radio runs on, and the radio itself with every event it emits written down in order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/simulated/simulated_air.hpp"
#include "common/json.hpp"
#include "common/secure_random.hpp"
#include "common/seeded_random.hpp"
#include "common/uuid.hpp"
#include "loop/main_loop.hpp"
#include "loop/manual_loop.hpp"
#include "platform_under_test.hpp"
#include "radio/nearby_apple_radio.hpp"
#include "support/sim/scripting.hpp"

namespace nearby {

struct EmittedEvent {
  std::string name;
  JsonObject fields;
  // Uptime of the clock given to the log when the event was emitted; 0 without one.
  double time = 0;
};

// The events one or more radios emitted, in order.
class EmittedEvents {
 public:
  EmittedEvents() = default;
  explicit EmittedEvents(const MainLoop& clock) : clock_(&clock) {}

  // Must not outlive this log.
  EmitCallback callback() {
    return [this](const std::string& name, JsonObject fields) {
      all_.push_back({name, std::move(fields), clock_ ? clock_->uptime() : 0.0});
    };
  }

  const std::vector<EmittedEvent>& all() const { return all_; }
  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(
        std::count_if(all_.begin(), all_.end(), [&](const EmittedEvent& event) { return event.name == name; }));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& event : all_) result.push_back(event.name);
    return result;
  }
  // The latest event of that name, or null.
  const EmittedEvent* last(std::string_view name) const {
    auto found = std::find_if(all_.rbegin(), all_.rend(), [&](const EmittedEvent& event) { return event.name == name; });
    return found == all_.rend() ? nullptr : &*found;
  }
  void clear() { all_.clear(); }

 private:
  const MainLoop* clock_ = nullptr;
  std::vector<EmittedEvent> all_;
};

class RadioFixture : public ::testing::Test {
 protected:
  const std::uint64_t seed = sim::testSeed();
  // Every failure message of the test names the seed.
  ::testing::ScopedTrace seedTrace{__FILE__, __LINE__, sim::seedNote(seed)};
  ManualLoop loop;
  sim::SimulatedAir air{loop, seed};
  sim::SimulatedHost& radioHost = air.addHost("radio");
  PlatformUnderTest radioPlatform{loop, radioHost};
  // The radio's own GATT layout, for scripted peers.
  const sim::IdentityUuids ids{NearbyAppleRadio::serviceId, NearbyAppleRadio::requestId,
                               NearbyAppleRadio::responseId};
  // The radios' source: seeded, one sequence shared by every radio of the test.
  SecureRandom random = seededRandom(seed + 1);
  // Declared before the radio so that it outlives it.
  EmittedEvents events{loop};
  std::unique_ptr<NearbyAppleRadio> radio = makeRadio();

  // A radio on radioHost, active as the command layer makes it, reporting into `events`.
  std::unique_ptr<NearbyAppleRadio> makeRadio() { return makeRadio(random); }
  std::unique_ptr<NearbyAppleRadio> makeRadio(SecureRandom source) {
    const Uuid owner = Uuid::random(source);
    return std::make_unique<NearbyAppleRadio>(owner, true, events.callback(),
                                              RadioContext{loop, radioPlatform.platform(), std::move(source)});
  }

  // Configures the radio and runs virtual time until it is ready and, when asked to advertise,
  // advertising; false if that does not happen within the scripted peers' usual wait.
  bool startRadio(bool advertise, bool scan) {
    radio->configure(advertise, scan);
    return sim::runUntil(loop, [&] { return radio->ready() && (!advertise || radioHost.isAdvertising()); });
  }
};

}  // namespace nearby
