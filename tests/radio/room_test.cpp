// A room of radios on one air, on virtual time: all start together, all advertise and scan, and
// every parent answers each challenge at once. More peers than a server keeps subscribers must
// not leave some pairs losing round after round: every ordered pair is identified within one
// attempt interval, with the proof its peer's parent gave.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backends/simulated/simulated_air.hpp"
#include "common/json.hpp"
#include "common/seeded_random.hpp"
#include "loop/manual_loop.hpp"
#include "platform_under_test.hpp"
#include "radio/nearby_apple_radio.hpp"
#include "support/sim/scripting.hpp"

namespace nearby {
namespace {

struct Station {
  std::size_t index = 0;
  sim::SimulatedHost* host = nullptr;
  std::unique_ptr<PlatformUnderTest> platform;
  std::unique_ptr<NearbyAppleRadio> radio;
  // When this station first learnt each peer's identity, by the peer's index.
  std::map<std::size_t, double> identified;
};

struct RoomCase {
  const char* name;
  std::size_t stations;
  // Latest simulated time, after the radios were configured, by which every pair is identified.
  double within;
};

class RoomTest : public testing::TestWithParam<RoomCase> {
 protected:
  RoomTest() {
    for (std::size_t n = 0; n < GetParam().stations; ++n) {
      auto& station = *stations.emplace_back(std::make_unique<Station>());
      station.index = n;
      station.host = &air.addHost("station" + std::to_string(n));
      station.platform = std::make_unique<PlatformUnderTest>(loop, *station.host);
      Station* self = &station;
      station.radio = std::make_unique<NearbyAppleRadio>(
          Uuid::random(random), true,
          [this, self](const std::string& event, JsonObject fields) { received(*self, event, fields); },
          RadioContext{loop, station.platform->platform(), random});
    }
  }
  ~RoomTest() override {
    for (auto& station : stations) station->radio->close();
    loop.runPending();
  }

  void received(Station& station, const std::string& event, const JsonObject& fields) {
    if (event == "onNearbyIdentityRequest") {
      // The parent answers at once, with its station's number.
      std::string id = fields.at("id").get<std::string>();
      Station* self = &station;
      loop.post([self, id] { EXPECT_TRUE(self->radio->respond(id, "station " + std::to_string(self->index))); });
    } else if (event == "onNearbyIdentity") {
      std::string payload = fields.at("payload").get<std::string>();
      std::size_t prover = std::stoul(payload.substr(payload.find(' ') + 1));
      EXPECT_EQ(payload, "station " + std::to_string(prover));
      EXPECT_NE(prover, station.index);
      station.identified.emplace(prover, loop.uptime());
    }
  }

  std::size_t identifiedPairs() const {
    std::size_t total = 0;
    for (const auto& station : stations) total += station->identified.size();
    return total;
  }

  const std::uint64_t seed = sim::testSeed();
  // Every failure message of the test names the seed.
  testing::ScopedTrace seedTrace{__FILE__, __LINE__, sim::seedNote(seed)};
  ManualLoop loop;
  sim::SimulatedAir air{loop, seed};
  SecureRandom random = seededRandom(seed + 1);
  std::vector<std::unique_ptr<Station>> stations;
};

TEST_P(RoomTest, EveryPairIsIdentifiedWithinOneAttemptInterval) {
  const double start = loop.uptime();
  for (auto& station : stations) station->radio->configure(true, true);
  const std::size_t pairs = stations.size() * (stations.size() - 1);
  while (identifiedPairs() < pairs && loop.uptime() - start < GetParam().within) loop.advance(0.1);

  for (const auto& station : stations) {
    for (const auto& peer : stations) {
      if (peer == station) continue;
      EXPECT_TRUE(station->identified.contains(peer->index))
          << "station " << station->index << " never identified station " << peer->index << " within "
          << GetParam().within << " s";
    }
  }
}

// 23 centrals try each server at once, more than the 16 subscribers it keeps.
INSTANTIATE_TEST_SUITE_P(Rooms, RoomTest, testing::Values(RoomCase{"TwentyFour", 24, 20.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nearby
