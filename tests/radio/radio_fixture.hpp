#pragma once

// What every radio behaviour test starts from: one virtual-time loop, one simulated air, the host
// the radio runs on, and the radio itself with every event it emits written down in order and
// handed to the test's one hook, `onEvent`, while the radio is still inside its callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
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

  const EmittedEvent& record(const std::string& name, JsonObject fields) {
    all_.push_back({name, std::move(fields), clock_ ? clock_->uptime() : 0.0});
    return all_.back();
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
    auto found = std::find_if(all_.rbegin(), all_.rend(),
                              [&](const EmittedEvent& event) { return event.name == name; });
    return found == all_.rend() ? nullptr : &*found;
  }
  void clear() { all_.clear(); }

 private:
  const MainLoop* clock_ = nullptr;
  std::vector<EmittedEvent> all_;
};

// The ManualLoop's clock, task queue and timers; or, where a test wants to run the sweep at the
// very instant it chooses, the timers started on it are held rather than scheduled and run only
// when the test fires them.
class RadioTestLoop final : public MainLoop {
 public:
  enum class Timers { scheduled, held };
  RadioTestLoop(ManualLoop& loop, Timers timers) : loop_(loop), timers_(timers) {}

  double uptime() const override { return loop_.uptime(); }
  void post(std::function<void()> task) override { loop_.post(std::move(task)); }
  std::unique_ptr<Timer> startTimer(double interval, bool repeats, std::function<void()> action) override {
    if (timers_ == Timers::scheduled) return loop_.startTimer(interval, repeats, std::move(action));
    auto held = std::make_shared<Held>(Held{std::move(action)});
    held_.push_back(held);
    return std::make_unique<HeldTimer>(held);
  }

  // Runs every live held timer once, now. What the actions post waits for the ManualLoop.
  void fire() {
    std::erase_if(held_, [](const auto& held) { return !held->live; });
    auto firing = held_;
    for (const auto& held : firing) {
      if (held->live) held->action();
    }
  }
  std::size_t liveTimers() const {
    return static_cast<std::size_t>(
        std::count_if(held_.begin(), held_.end(), [](const auto& held) { return held->live; }));
  }

 private:
  struct Held {
    std::function<void()> action;
    bool live = true;
  };
  class HeldTimer final : public Timer {
   public:
    explicit HeldTimer(std::weak_ptr<Held> held) : held_(std::move(held)) {}
    ~HeldTimer() override { invalidate(); }
    void invalidate() override {
      if (auto held = held_.lock()) held->live = false;
    }

   private:
    std::weak_ptr<Held> held_;
  };

  ManualLoop& loop_;
  const Timers timers_;
  std::vector<std::shared_ptr<Held>> held_;
};

class RadioFixture : public ::testing::Test {
 protected:
  RadioFixture() : RadioFixture(RadioTestLoop::Timers::scheduled) {}
  explicit RadioFixture(RadioTestLoop::Timers timers) : radioLoop(loop, timers) {}

  const std::uint64_t seed = sim::testSeed();
  // Every failure message of the test names the seed.
  ::testing::ScopedTrace seedTrace{__FILE__, __LINE__, sim::seedNote(seed)};
  ManualLoop loop;
  sim::SimulatedAir air{loop, seed};
  sim::SimulatedHost& radioHost = air.addHost("radio");
  // What the radio and its platform run on.
  RadioTestLoop radioLoop;
  PlatformUnderTest radioPlatform{radioLoop, radioHost};
  // The radio's own GATT layout, for scripted peers.
  const sim::IdentityUuids ids{NearbyAppleRadio::serviceId, NearbyAppleRadio::requestId, NearbyAppleRadio::responseId};
  // The radios' source: seeded, one sequence shared by every radio of the test; a test may
  // replace it before making a radio.
  SecureRandom random = seededRandom(seed + 1);
  // Declared before the radio so that they outlive it.
  EmittedEvents events{loop};
  // Runs right after each event was written down, while the radio is still inside its callback,
  // as the program's callback may close the radio from inside an event.
  std::function<void(const EmittedEvent&)> onEvent;
  std::unique_ptr<NearbyAppleRadio> radio = makeRadio();

  // A radio on radioHost, active as the command layer makes it unless asked otherwise, reporting
  // into `events` and `onEvent`.
  std::unique_ptr<NearbyAppleRadio> makeRadio(bool active = true) { return makeRadio(random, active); }
  std::unique_ptr<NearbyAppleRadio> makeRadio(SecureRandom source, bool active = true) {
    const Uuid owner = Uuid::random(source);
    return std::make_unique<NearbyAppleRadio>(
        owner, active,
        [this](const std::string& name, JsonObject fields) {
          // A copy: the hook may make the radio emit more, which moves the log's entries.
          const EmittedEvent event = events.record(name, std::move(fields));
          if (onEvent) onEvent(event);
        },
        RadioContext{radioLoop, radioPlatform.platform(), std::move(source)});
  }

  // Configures the radio and runs virtual time until it is ready and, when asked to advertise,
  // advertising; false if that does not happen within the scripted peers' usual wait.
  bool startRadio(bool advertise, bool scan) {
    radio->configure(advertise, scan);
    return sim::runUntil(loop, [&] { return radio->ready() && (!advertise || radioHost.isAdvertising()); });
  }
};

}  // namespace nearby
