// Ten radios on one air for ten minutes of virtual time, both roles at once, with faults
// drawn from a seeded generator and one long silence of each radio in turn. Throughout, every
// table stays within its bound, every reported identity carries the proof its peer's parent gave
// for that very challenge, every loss follows a report, and every device that went without a new
// proof for longer than its lifetime (plus one sweep) has been reported lost; at the close every
// reported device has been reported lost.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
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

constexpr std::size_t stationCount = 10;
// Room for thirty connection attempts and a dozen presence lapses per pair of radios.
constexpr double duration = 10 * 60;
// Slower than the default, which changes nothing for the radio (it attempts a device every 20
// seconds at most) but halves the discovery traffic the run has to carry.
constexpr double advertisingInterval = 1.0;
constexpr double step = 0.5;
// Each radio in turn is switched off for long enough that every peer holding it must see it lapse,
// so that every station reports losses whatever the faults did: without it, a station whose
// peers all recovered within one retry throughout the run reports none (about one seed in 200).
constexpr double firstSilence = 30;
constexpr double silenceSpacing = 55;
constexpr double silenceLength = 70;
// Latest report of a lapse after the last proof: the lifetime, then up to one sweep interval.
constexpr double latestLapseReport = 45 + 2;

// What a parent proves with: its own name and the challenge it was given.
std::string proofFor(const std::string& name, const std::string& challenge) {
  return "proof/" + name + "/" + challenge.substr(0, 16) + "/\u2713";
}

// One helper: its host, its radio, and what its parent was told and answered.
struct Station {
  std::string name;
  sim::SimulatedHost& host;
  std::unique_ptr<PlatformUnderTest> platform;
  std::unique_ptr<NearbyAppleRadio> radio;
  // Challenges this parent answered, with the proof the radio took for sending.
  std::map<std::string, std::string> given;
  // Devices the parent holds as present, and whom each device id has proved to be.
  std::map<std::string, bool> present;
  std::map<std::string, double> provedAt;
  std::map<std::string, const Station*> provers;
  std::size_t identities = 0;
  std::size_t losses = 0;
  bool silent = false;
};

class SoakTest : public testing::Test {
 protected:
  SoakTest() {
    air.setAdvertisingInterval(advertisingInterval);
    for (std::size_t n = 0; n < stationCount; ++n) {
      auto name = "station" + std::to_string(n);
      auto& station = *stations.emplace_back(
          std::make_unique<Station>(Station{name, air.addHost(name), {}, {}, {}, {}, {}, {}, 0, 0, false}));
      station.platform = std::make_unique<PlatformUnderTest>(loop, station.host);
      station.radio = std::make_unique<NearbyAppleRadio>(
          Uuid::random(random), true,
          [this, &station](const std::string& event, JsonObject fields) { received(station, event, fields); },
          RadioContext{loop, station.platform->platform(), random});
    }
  }

  void received(Station& station, const std::string& event, const JsonObject& fields) {
    EXPECT_EQ(fields.at("token"), station.radio->token());
    if (event == "onNearbyIdentityRequest") {
      scheduleAnswer(station, fields.at("id").get<std::string>(), fields.at("challenge").get<std::string>());
    } else if (event == "onNearbyIdentity") {
      ++station.identities;
      auto challenge = fields.at("challenge").get<std::string>();
      auto deviceId = fields.at("deviceId").get<std::string>();
      const Station* prover = proverOf(challenge);
      ASSERT_NE(prover, nullptr) << station.name << " got a proof nobody gave for " << challenge;
      EXPECT_NE(prover, &station);
      EXPECT_EQ(fields.at("payload"), prover->given.at(challenge));
      auto [known, added] = station.provers.emplace(deviceId, prover);
      EXPECT_EQ(known->second, prover) << deviceId << " changed hands";
      station.present[deviceId] = true;
      station.provedAt[deviceId] = loop.uptime();
    } else if (event == "onNearbyLost") {
      ++station.losses;
      auto deviceId = fields.at("deviceId").get<std::string>();
      EXPECT_TRUE(station.present[deviceId]) << station.name << " lost " << deviceId << " without holding it";
      station.present[deviceId] = false;
    }
  }

  const Station* proverOf(const std::string& challenge) const {
    for (const auto& station : stations) {
      if (station->given.contains(challenge)) return station.get();
    }
    return nullptr;
  }

  // Most parents answer within two seconds; some never, some too late, some with nothing.
  void scheduleAnswer(Station& station, std::string requestId, std::string challenge) {
    double draw = uniform(0, 1);
    if (draw < 0.08) return;
    double delay = draw < 0.12 ? uniform(12, 16) : uniform(0, 2);
    std::optional<std::string> proof;
    if (draw >= 0.15) proof = proofFor(station.name, challenge);
    later(delay, [&station, requestId, challenge, proof] {
      if (station.radio->respond(requestId, proof)) station.given[challenge] = *proof;
    });
  }

  void injectFaults() {
    Station& station = *stations[index(stations.size())];
    if (chance(0.03)) {
      Station& other = *stations[index(stations.size())];
      if (&other != &station) air.dropConnections(station.host, other.host);
    }
    if (chance(0.01)) {
      station.host.setTransmitQueueCapacity(0);
      later(uniform(1, 15), [&station] { station.host.setTransmitQueueCapacity(4); });
    }
    if (chance(0.004)) {
      bool central = chance(0.5);
      auto set = [&station, central](ble::ManagerState state) {
        central ? station.host.setCentralState(state) : station.host.setPeripheralState(state);
      };
      set(ble::ManagerState::poweredOff);
      later(uniform(1, 10), [set] { set(ble::ManagerState::poweredOn); });
    }
    if (chance(0.02)) {
      static constexpr sim::SimOperation operations[] = {sim::SimOperation::connect,
                                                         sim::SimOperation::discoverServices,
                                                         sim::SimOperation::discoverCharacteristics,
                                                         sim::SimOperation::setNotifyValue,
                                                         sim::SimOperation::writeValue,
                                                         sim::SimOperation::addService};
      auto operation = operations[index(std::size(operations))];
      if (chance(0.5)) {
        station.host.setFault(operation, sim::SimFault::failNext);
      } else {
        station.host.setFault(operation, sim::SimFault::stall);
        later(uniform(1, 20), [&station, operation] { station.host.setFault(operation, sim::SimFault::none); });
      }
    }
    if (chance(0.002) && !station.silent) {
      // A parent changing its mind about advertising for a while.
      station.radio->configure(false, true);
      later(uniform(5, 60), [&station] {
        if (!station.silent) station.radio->configure(true, true);
      });
    }
  }

  void scheduleSilences() {
    for (std::size_t n = 0; n < stations.size(); ++n) {
      Station& station = *stations[n];
      later(firstSilence + silenceSpacing * static_cast<double>(n), [this, &station] {
        station.silent = true;
        station.radio->configure(false, false);
        later(silenceLength, [&station] {
          station.silent = false;
          station.radio->configure(true, true);
        });
      });
    }
  }

  void expectLapsesReported(const Station& station) {
    for (const auto& [deviceId, present] : station.present) {
      if (!present) continue;
      EXPECT_LE(loop.uptime() - station.provedAt.at(deviceId), latestLapseReport)
          << station.name << " still holds " << deviceId << " at " << loop.uptime();
    }
  }

  void expectWithinBounds(const Station& station) {
    const auto& radio = *station.radio;
    EXPECT_LE(radio.linkCount(), 8u) << station.name;
    EXPECT_LE(radio.deviceCount(), 64u) << station.name;
    EXPECT_LE(radio.subscriberCount(), 16u) << station.name;
    EXPECT_LE(radio.requestCount(), radio.subscriberCount()) << station.name;
    EXPECT_LE(radio.requestTimeCount(), 64u) << station.name;
  }

  void later(double delay, std::function<void()> action) {
    scheduled.push_back(loop.startTimer(delay, false, std::move(action)));
  }
  double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(generator); }
  bool chance(double probability) { return uniform(0, 1) < probability; }
  std::size_t index(std::size_t size) { return std::uniform_int_distribution<std::size_t>(0, size - 1)(generator); }

  const std::uint64_t seed = sim::testSeed();
  // Every failure message of the test names the seed.
  testing::ScopedTrace seedTrace{__FILE__, __LINE__, sim::seedNote(seed)};
  ManualLoop loop;
  sim::SimulatedAir air{loop, seed};
  // The parents' choices and the faults.
  std::mt19937_64 generator{seed};
  // What the radios make up: tokens, ids, challenges.
  SecureRandom random = seededRandom(seed + 1);
  std::vector<std::unique_ptr<Station>> stations;
  // Parents' answers and the ends of faults; they never outlive the stations they refer to.
  std::vector<std::unique_ptr<Timer>> scheduled;
};

TEST_F(SoakTest, TablesStayBoundedAndEveryReportIsTrueUnderFaults) {
  for (auto& station : stations) station->radio->configure(true, true);
  scheduleSilences();
  for (double elapsed = 0; elapsed < duration && !HasFatalFailure(); elapsed += step) {
    injectFaults();
    loop.advance(step);
    for (const auto& station : stations) {
      expectWithinBounds(*station);
      expectLapsesReported(*station);
    }
  }

  for (auto& station : stations) {
    // The run has to have carried real traffic for its checks to mean anything.
    EXPECT_GE(station->identities, 100u) << station->name;
    EXPECT_GE(station->losses, 1u) << station->name;
    station->radio->close();
    for (const auto& [deviceId, present] : station->present) {
      EXPECT_FALSE(present) << station->name << " was never told that " << deviceId << " is gone";
    }
    EXPECT_EQ(station->radio->linkCount() + station->radio->deviceCount() + station->radio->subscriberCount() +
                  station->radio->requestCount() + station->radio->requestTimeCount(),
              0u);
  }
  loop.advance(1);
}

}  // namespace
}  // namespace nearby
