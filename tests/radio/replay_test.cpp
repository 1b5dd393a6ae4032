// A run on virtual time is a function of its seed: the same seed gives the same events, ids,
// tokens and challenges, in the same order and at the same instants, so a failing seed replays.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backends/simulated/simulated_air.hpp"
#include "common/json.hpp"
#include "common/seeded_random.hpp"
#include "loop/manual_loop.hpp"
#include "radio/nearby_apple_radio.hpp"
#include "support/sim/scripting.hpp"

namespace nearby {
namespace {

// Four radios in both roles for two minutes, each parent answering every request at once, one of
// them falling silent for a while; every event as one line: instant, radio, name, fields.
std::vector<std::string> eventsOfARun(std::uint64_t seed) {
  ManualLoop loop;
  sim::SimulatedAir air{loop, seed};
  SecureRandom random = seededRandom(seed + 1);
  std::vector<std::string> lines;
  std::vector<std::unique_ptr<NearbyAppleRadio>> radios;
  for (int n = 0; n < 4; ++n) {
    auto& host = air.addHost("radio" + std::to_string(n));
    radios.push_back(nullptr);
    radios.back() = std::make_unique<NearbyAppleRadio>(
        Uuid::random(random), true,
        [&, n](const std::string& name, JsonObject fields) {
          lines.push_back(std::to_string(loop.uptime()) + " radio" + std::to_string(n) + " " + name + " " +
                          Json(fields).dump());
          if (name == "onNearbyIdentityRequest") {
            radios[n]->respond(fields.at("id").get<std::string>(), "proof of radio" + std::to_string(n));
          }
        },
        RadioContext{loop, host, random});
  }
  for (auto& radio : radios) radio->configure(true, true);
  loop.advance(30);
  radios[0]->configure(false, false);
  loop.advance(60);
  radios[0]->configure(true, true);
  loop.advance(30);
  for (auto& radio : radios) radio->close();
  return lines;
}

std::size_t countOf(const std::vector<std::string>& lines, const std::string& name) {
  std::size_t count = 0;
  for (const auto& line : lines) count += line.find(" " + name + " ") != std::string::npos;
  return count;
}

TEST(ReplayTest, TheSameSeedGivesTheSameEventsAndAnotherSeedOtherIds) {
  const std::uint64_t seed = sim::testSeed();
  SCOPED_TRACE(sim::seedNote(seed));
  auto first = eventsOfARun(seed);
  ASSERT_GE(countOf(first, "onNearbyIdentity"), 12u) << "every radio proves itself to every other";
  ASSERT_GE(countOf(first, "onNearbyLost"), 3u) << "the silent radio is lost to the others";
  auto second = eventsOfARun(seed);
  ASSERT_EQ(first.size(), second.size());
  for (std::size_t n = 0; n < first.size(); ++n) ASSERT_EQ(first[n], second[n]) << "event " << n;

  auto other = eventsOfARun(seed + 1000);
  ASSERT_FALSE(other.empty());
  EXPECT_NE(first.front(), other.front()) << "the first report carries the token";
}

}  // namespace
}  // namespace nearby
