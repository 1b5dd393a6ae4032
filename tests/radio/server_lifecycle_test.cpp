// The radio object as its activity and the managers' power change: readiness and its reports,
// publication of the identity service, teardown on close and on power loss, and what reaches a
// radio that was closed or destroyed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "radio_fixture.hpp"
#include "support/sim/frames.hpp"
#include "support/sim/scripted_central.hpp"
#include "support/sim/scripted_peripheral.hpp"

namespace nearby {
namespace {

using ble::ManagerState;

Bytes challengeOf(std::uint8_t seed) {
  Bytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

class RadioLifecycleTest : public RadioFixture {
 protected:
  // A peer that publishes the identity service and answers every challenge with a valid
  // response, so the radio reports its identity and holds it as published.
  sim::ScriptedPeripheral& addIdentityPeer(const std::string& name) {
    auto& host = air.addHost(name);
    peers_.push_back(std::make_unique<sim::ScriptedPeripheral>(loop, host));
    auto& peer = *peers_.back();
    peer.respondToMessages([name](const Bytes& challenge, const ble::Central& central) {
      Bytes response = challenge;
      response.insert(response.end(), name.begin(), name.end());
      return sim::framesOf(response, central.maximumUpdateValueLength());
    });
    EXPECT_TRUE(peer.publish(ids));
    return peer;
  }

  // A peer client of the radio's identity service, connected and subscribed.
  sim::ScriptedCentral& addSubscribedClient(const std::string& name) {
    clients_.push_back(std::make_unique<sim::ScriptedCentral>(loop, air.addHost(name), ids));
    EXPECT_TRUE(clients_.back()->open(radioHost));
    return *clients_.back();
  }

  // Writes a whole challenge and returns the id of the request the radio reported for it.
  std::string requestFrom(sim::ScriptedCentral& client, std::uint8_t seed) {
    auto before = events.count("onNearbyIdentityRequest");
    EXPECT_EQ(client.writeMessage(challengeOf(seed)), std::uint8_t{0});
    EXPECT_EQ(events.count("onNearbyIdentityRequest"), before + 1);
    const auto* event = events.last("onNearbyIdentityRequest");
    return event ? event->fields.at("id").get<std::string>() : std::string();
  }

  bool waitForIdentities(std::size_t count) {
    return sim::runUntil(
        loop, [&] { return events.count("onNearbyIdentity") >= count; }, 10.0);
  }

  std::vector<bool> stateReports() const {
    std::vector<bool> reports;
    for (const auto& event : events.all()) {
      if (event.name == "onNearbyState") reports.push_back(event.fields.at("available").get<bool>());
    }
    return reports;
  }

  std::set<std::string> deviceIdsOf(const std::string& name) const {
    std::set<std::string> ids;
    for (const auto& event : events.all()) {
      if (event.name == name) ids.insert(event.fields.at("deviceId").get<std::string>());
    }
    return ids;
  }

  std::vector<std::unique_ptr<sim::ScriptedPeripheral>> peers_;
  std::vector<std::unique_ptr<sim::ScriptedCentral>> clients_;
};

// ---- Readiness -------------------------------------------------------------------------------

struct ReadinessCase {
  const char* name;
  bool advertise;
  bool scan;
  ManagerState central;
  ManagerState peripheral;
  bool ready;
  bool makesCentral;
  bool makesPeripheral;
};

class ReadinessTest : public RadioLifecycleTest, public ::testing::WithParamInterface<ReadinessCase> {};

TEST_P(ReadinessTest, FollowsTheNeededManagersOnly) {
  const auto& param = GetParam();
  radioHost.setCentralState(param.central);
  radioHost.setPeripheralState(param.peripheral);

  radio->configure(param.advertise, param.scan);
  // The first report carries the readiness of that moment: a new manager has not reported yet.
  EXPECT_EQ(stateReports(), std::vector<bool>{false});
  loop.advance(1.0);

  EXPECT_EQ(radio->ready(), param.ready);
  EXPECT_EQ(radioHost.centralEndpoint() != nullptr, param.makesCentral);
  EXPECT_EQ(radioHost.peripheralEndpoint() != nullptr, param.makesPeripheral);
  EXPECT_EQ(stateReports(), (param.ready ? std::vector<bool>{false, true} : std::vector<bool>{false}));
  EXPECT_EQ(radio->sweeping(), param.ready);
  const bool publishes = param.ready && param.advertise;
  EXPECT_EQ(radioHost.usage().servicesAdded, publishes ? 1u : 0u);
  EXPECT_EQ(radioHost.isAdvertising(), publishes);
  EXPECT_EQ(radioHost.isScanning(), param.ready && param.scan);
}

constexpr auto on = ManagerState::poweredOn;
constexpr auto off = ManagerState::poweredOff;

INSTANTIATE_TEST_SUITE_P(
    Activities, ReadinessTest,
    ::testing::Values(ReadinessCase{"NothingRequested", false, false, on, on, false, false, false},
                      ReadinessCase{"AdvertiseOnly", true, false, on, on, true, false, true},
                      ReadinessCase{"ScanOnly", false, true, on, on, true, true, false},
                      ReadinessCase{"Both", true, true, on, on, true, true, true},
                      ReadinessCase{"BothWithCentralOff", true, true, off, on, false, true, true},
                      ReadinessCase{"BothWithPeripheralOff", true, true, on, off, false, true, true},
                      ReadinessCase{"AdvertiseIgnoresCentralOff", true, false, off, on, true, false, true},
                      ReadinessCase{"ScanIgnoresPeripheralUnauthorized", false, true, on, ManagerState::unauthorized,
                                    true, true, false},
                      ReadinessCase{"AdvertiseWithPeripheralUnsupported", true, false, on, ManagerState::unsupported,
                                    false, false, true},
                      ReadinessCase{"ScanWithCentralResetting", false, true, ManagerState::resetting, on, false, true,
                                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RadioLifecycleTest, ReportsTrueWithTheStateCallbackThatPowersOn) {
  radioHost.setPeripheralState(off);
  ASSERT_FALSE(startRadio(true, false));
  EXPECT_EQ(stateReports(), std::vector<bool>{false});

  radioHost.setPeripheralState(on);
  loop.runPending();
  EXPECT_EQ(stateReports(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(radioHost.isAdvertising());
  EXPECT_TRUE(radio->sweeping());
  EXPECT_EQ(radioHost.centralEndpoint(), nullptr);
}

TEST_F(RadioLifecycleTest, RepeatedConfigurationChangesNothing) {
  ASSERT_TRUE(startRadio(true, true));
  const auto usage = radioHost.usage();
  const auto reported = events.all().size();

  for (int i = 0; i < 3; ++i) radio->configure(true, true);
  loop.advance(1.0);

  EXPECT_EQ(events.all().size(), reported);
  EXPECT_EQ(radioHost.usage().servicesAdded, usage.servicesAdded);
  EXPECT_EQ(radioHost.usage().advertisingStarts, usage.advertisingStarts);
  EXPECT_EQ(radioHost.usage().scans, usage.scans);
  EXPECT_TRUE(radioHost.isAdvertising());
  EXPECT_TRUE(radioHost.isScanning());
}

TEST_F(RadioLifecycleTest, RepeatedConfigurationKeepsTheSweepRhythm) {
  // The sweep timer starts with readiness, at this exact time, and ticks every 2 s after it.
  const double start = loop.uptime();
  ASSERT_TRUE(startRadio(true, false));
  auto& client = addSubscribedClient("client");
  requestFrom(client, 1);
  const double requested = events.last("onNearbyIdentityRequest")->time;
  // The request dies 12 s later and the first tick at or after that removes it.
  double tick = start;
  while (tick < requested + 12.0) tick += 2.0;

  // Reconfiguring more often than the interval would starve a timer that is restarted each time.
  while (loop.uptime() + 0.5 < tick) {
    radio->configure(true, false);
    loop.advance(0.5);
  }
  loop.advanceTo(tick - 0.001);
  EXPECT_EQ(radio->requestCount(), 1u);
  loop.advanceTo(tick);
  EXPECT_EQ(radio->requestCount(), 0u);
}

TEST_F(RadioLifecycleTest, SetActiveSwitchesEverythingOffAndOnAgain) {
  ASSERT_TRUE(startRadio(true, true));

  radio->setActive(false);
  EXPECT_EQ(stateReports(), (std::vector<bool>{false, true, false}));
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_FALSE(radioHost.isScanning());
  EXPECT_FALSE(radio->sweeping());
  EXPECT_EQ(radioHost.usage().serviceRemovals, 1u);

  radio->setActive(true);
  loop.runPending();
  EXPECT_EQ(stateReports(), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(radioHost.usage().servicesAdded, 2u);
  EXPECT_TRUE(radioHost.isAdvertising());
  EXPECT_TRUE(radioHost.isScanning());
  EXPECT_TRUE(radio->sweeping());
}

TEST_F(RadioLifecycleTest, InactiveRadioMakesNoManagerUntilActivated) {
  radio = makeRadio(false);
  radio->configure(true, true);
  loop.advance(1.0);
  EXPECT_EQ(stateReports(), std::vector<bool>{false});
  EXPECT_EQ(radioHost.centralEndpoint(), nullptr);
  EXPECT_EQ(radioHost.peripheralEndpoint(), nullptr);

  radio->setActive(true);
  loop.advance(1.0);
  // The managers made now have not reported yet, so readiness first stays false: no new report.
  EXPECT_EQ(stateReports(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(radio->ready());
  EXPECT_TRUE(radioHost.isAdvertising());
  EXPECT_TRUE(radioHost.isScanning());
}

// ---- Publication -----------------------------------------------------------------------------

TEST_F(RadioLifecycleTest, PublishesTheIdentityServiceWithItsTwoCharacteristics) {
  ASSERT_TRUE(startRadio(true, false));
  sim::ScriptedCentral client(loop, air.addHost("client"), ids);
  // Found by scanning for the service UUID, so the advertisement carries it.
  ASSERT_TRUE(client.connect(radioHost));
  ASSERT_TRUE(client.discover());
  EXPECT_EQ(client.service()->uuid(), NearbyAppleRadio::serviceId);
  EXPECT_EQ(client.request()->properties(), ble::property::write);
  EXPECT_EQ(client.response()->properties(), ble::property::notify);
  EXPECT_EQ(client.service()->characteristics()->size(), 2u);
}

TEST_F(RadioLifecycleTest, AdvertisesOnlyOnceTheServiceIsConfirmed) {
  radioHost.setFault(sim::SimOperation::addService, sim::SimFault::stall);
  radio->configure(true, false);
  loop.advance(10.0);
  EXPECT_TRUE(radio->ready());
  EXPECT_EQ(radioHost.usage().servicesAdded, 1u);
  EXPECT_EQ(radioHost.usage().advertisingStarts, 0u);
}

TEST_F(RadioLifecycleTest, FailedAdditionIsDroppedSilentlyAndRetriedOnlyByTheNextReconciliation) {
  radioHost.setFault(sim::SimOperation::addService, sim::SimFault::failNext);
  radio->configure(true, false);
  loop.advance(10.0);
  EXPECT_EQ(radioHost.usage().servicesAdded, 1u);
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"onNearbyState", "onNearbyState"}));
  EXPECT_TRUE(radio->sweeping());

  radio->configure(true, false);
  loop.runPending();
  EXPECT_EQ(radioHost.usage().servicesAdded, 2u);
  EXPECT_TRUE(radioHost.isAdvertising());
}

class StaleConfirmationTest : public RadioLifecycleTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StaleConfirmationTest, ConfirmationOfAWithdrawnServiceIsIgnored) {
  const bool staleOneFails = GetParam();
  ASSERT_TRUE(startRadio(true, false));
  // Two rebuilds before the loop runs: the confirmation of the middle service arrives while the
  // newest one is current.
  radio->configure(false, false);
  if (staleOneFails) radioHost.setFault(sim::SimOperation::addService, sim::SimFault::failNext);
  radio->configure(true, false);
  radio->configure(false, false);
  radio->configure(true, false);
  loop.runPending();

  EXPECT_EQ(radioHost.usage().servicesAdded, 3u);
  EXPECT_EQ(radioHost.usage().advertisingStarts, 2u);
  EXPECT_TRUE(radioHost.isAdvertising());
  // The newest service is the live one.
  auto& client = addSubscribedClient("client");
  requestFrom(client, 7);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, StaleConfirmationTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "StaleOneFailed" : "StaleOneSucceeded"; });

// ---- Teardown --------------------------------------------------------------------------------

TEST_F(RadioLifecycleTest, CloseReportsUnavailableThenEachPublishedDeviceLostOnce) {
  ASSERT_TRUE(startRadio(true, true));
  addIdentityPeer("peer one");
  addIdentityPeer("peer two");
  auto& client = addSubscribedClient("client");
  const std::string pending = requestFrom(client, 3);
  ASSERT_TRUE(waitForIdentities(2));
  const auto identified = deviceIdsOf("onNearbyIdentity");
  ASSERT_EQ(identified.size(), 2u);
  const auto usage = radioHost.usage();
  events.clear();

  radio->close();

  ASSERT_EQ(events.names(), (std::vector<std::string>{"onNearbyState", "onNearbyLost", "onNearbyLost"}));
  EXPECT_EQ(stateReports(), std::vector<bool>{false});
  EXPECT_EQ(deviceIdsOf("onNearbyLost"), identified);
  for (const auto& event : events.all()) EXPECT_EQ(event.fields.at("token"), radio->token());
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_FALSE(radioHost.isScanning());
  EXPECT_FALSE(radio->sweeping());
  EXPECT_EQ(radioHost.usage().serviceRemovals, usage.serviceRemovals + 1);
  EXPECT_EQ(radio->linkCount() + radio->deviceCount() + radio->subscriberCount() + radio->requestCount() +
                radio->requestTimeCount(),
            0u);
  EXPECT_FALSE(radio->respond(pending, "proof"));
  EXPECT_TRUE(sim::runUntil(loop, [&] { return air.connectionCount() == 1; }))
      << "only the client's own connection to the radio's host remains";

  // Nothing brings a closed radio back or makes it speak again.
  radio->close();
  radio->configure(true, true);
  radio->setActive(true);
  radioHost.setCentralState(off);
  radioHost.setPeripheralState(off);
  loop.advance(3.0);
  radioHost.setCentralState(on);
  radioHost.setPeripheralState(on);
  loop.advance(3.0);
  EXPECT_EQ(events.all().size(), 3u);
  EXPECT_FALSE(radio->ready());
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_FALSE(radioHost.isScanning());
  EXPECT_EQ(radioHost.usage().servicesAdded, usage.servicesAdded);
  EXPECT_EQ(radioHost.usage().scans, usage.scans);
}

TEST_F(RadioLifecycleTest, CloseOfARadioThatNeverReconciledReportsUnavailable) {
  radio->close();
  EXPECT_EQ(stateReports(), std::vector<bool>{false});
  EXPECT_EQ(events.all().size(), 1u);
  EXPECT_EQ(radioHost.centralEndpoint(), nullptr);
  EXPECT_EQ(radioHost.peripheralEndpoint(), nullptr);
}

TEST_F(RadioLifecycleTest, StoppingAdvertisingForgetsTheServerSideWithoutEvents) {
  ASSERT_TRUE(startRadio(true, true));
  auto& client = addSubscribedClient("client");
  const std::string pending = requestFrom(client, 4);
  events.clear();

  radio->configure(false, true);

  EXPECT_TRUE(events.all().empty());
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_EQ(radioHost.usage().serviceRemovals, 1u);
  EXPECT_EQ(radio->subscriberCount(), 0u);
  EXPECT_EQ(radio->requestCount(), 0u);
  EXPECT_EQ(radio->requestTimeCount(), 0u);
  EXPECT_TRUE(radioHost.isScanning());
  EXPECT_FALSE(radio->respond(pending, "proof"));
}

TEST_F(RadioLifecycleTest, StoppingScanningTearsTheCentralSideDownAndKeepsTheService) {
  ASSERT_TRUE(startRadio(true, true));
  addIdentityPeer("answering peer");
  ASSERT_TRUE(waitForIdentities(1));
  const auto identified = deviceIdsOf("onNearbyIdentity");
  // A peer that never answers a write keeps its link open in the middle of the exchange.
  auto& silent = addIdentityPeer("silent peer");
  silent.answerWrites(std::nullopt);
  ASSERT_TRUE(sim::runUntil(
      loop, [&] { return !silent.writes().empty(); }, 5.0));
  ASSERT_EQ(radio->linkCount(), 1u);
  const auto cancels = radioHost.usage().cancels;
  events.clear();

  radio->configure(true, false);

  EXPECT_EQ(events.names(), std::vector<std::string>{"onNearbyLost"});
  EXPECT_EQ(deviceIdsOf("onNearbyLost"), identified);
  EXPECT_EQ(radio->linkCount(), 0u);
  EXPECT_EQ(radio->deviceCount(), 0u);
  EXPECT_EQ(radioHost.usage().cancels, cancels + 1);
  EXPECT_FALSE(radioHost.isScanning());
  EXPECT_TRUE(radioHost.isAdvertising());
  EXPECT_TRUE(radio->sweeping());
  EXPECT_TRUE(sim::runUntil(loop, [&] { return air.connectionCount() == 0; }));
  loop.advance(5.0);
  EXPECT_EQ(events.all().size(), 1u);
}

enum class PowerLoss { central, peripheral, both };

class PowerLossTest : public RadioLifecycleTest, public ::testing::WithParamInterface<PowerLoss> {
 protected:
  void setPower(ManagerState state) {
    if (GetParam() != PowerLoss::peripheral) radioHost.setCentralState(state);
    if (GetParam() != PowerLoss::central) radioHost.setPeripheralState(state);
  }
};

TEST_P(PowerLossTest, TearsDownOnLossAndRebuildsOnRecovery) {
  ASSERT_TRUE(startRadio(true, true));
  addIdentityPeer("peer");
  ASSERT_TRUE(waitForIdentities(1));
  const auto identified = deviceIdsOf("onNearbyIdentity");
  auto& client = addSubscribedClient("client");
  const std::string pending = requestFrom(client, 5);
  const auto usage = radioHost.usage();
  events.clear();

  setPower(off);
  loop.runPending();
  EXPECT_EQ(events.names(), (std::vector<std::string>{"onNearbyState", "onNearbyLost"}));
  EXPECT_EQ(stateReports(), std::vector<bool>{false});
  EXPECT_EQ(deviceIdsOf("onNearbyLost"), identified);
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_FALSE(radioHost.isScanning());
  EXPECT_FALSE(radio->sweeping());
  EXPECT_EQ(radio->linkCount() + radio->deviceCount() + radio->subscriberCount() + radio->requestCount(), 0u);
  EXPECT_FALSE(radio->respond(pending, "proof"));
  loop.advance(10.0);
  EXPECT_EQ(events.all().size(), 2u);

  setPower(on);
  loop.runPending();
  EXPECT_EQ(stateReports(), (std::vector<bool>{false, true}));
  const bool peripheralCycled = GetParam() != PowerLoss::central;
  EXPECT_EQ(radioHost.usage().servicesAdded,
            usage.servicesAdded + 1 + (peripheralCycled ? servicesRestoredByThePlatform : 0));
  EXPECT_EQ(radioHost.publishedServiceCount(), 1u);
  EXPECT_EQ(radioHost.usage().advertisingStarts, usage.advertisingStarts + 1);
  EXPECT_TRUE(radioHost.isAdvertising());
  EXPECT_TRUE(radioHost.isScanning());
  EXPECT_TRUE(radio->sweeping());
  // The peer is found again as a new device.
  ASSERT_TRUE(waitForIdentities(1));
  EXPECT_EQ(deviceIdsOf("onNearbyIdentity").size(), 1u);
  EXPECT_FALSE(identified.contains(*deviceIdsOf("onNearbyIdentity").begin()));
}

// However often Bluetooth goes off and on, peers find one identity service, and exchanges still
// work through it.
TEST_P(PowerLossTest, AnyNumberOfCyclesLeaveOneIdentityService) {
  ASSERT_TRUE(startRadio(true, true));
  ASSERT_TRUE(sim::runUntil(loop, [&] { return radioHost.isAdvertising(); }));
  for (int cycle = 1; cycle <= 5; ++cycle) {
    setPower(off);
    loop.runPending();
    EXPECT_FALSE(radioHost.isAdvertising()) << cycle;
    setPower(on);
    ASSERT_TRUE(sim::runUntil(loop, [&] { return radioHost.isAdvertising(); })) << cycle;
    EXPECT_EQ(radioHost.publishedServiceCount(), 1u) << cycle;
  }
  auto& client = addSubscribedClient("client");
  EXPECT_FALSE(requestFrom(client, 5).empty());
  EXPECT_EQ(radioHost.publishedServiceCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Managers, PowerLossTest,
                         ::testing::Values(PowerLoss::central, PowerLoss::peripheral, PowerLoss::both),
                         [](const auto& info) {
                           switch (info.param) {
                             case PowerLoss::central: return "Central";
                             case PowerLoss::peripheral: return "Peripheral";
                             case PowerLoss::both: return "Both";
                           }
                           return "";
                         });

// ---- Events ----------------------------------------------------------------------------------

TEST_F(RadioLifecycleTest, EveryEventCarriesTheRadiosToken) {
  ASSERT_TRUE(startRadio(true, true));
  addIdentityPeer("peer");
  ASSERT_TRUE(waitForIdentities(1));
  auto& client = addSubscribedClient("client");
  requestFrom(client, 6);
  radio->close();
  ASSERT_EQ(events.count("onNearbyLost"), 1u);

  const std::string token = radio->token();
  ASSERT_TRUE(Uuid::isTextual(token));
  EXPECT_EQ(token, Uuid::parse(token)->text()) << "canonical upper-case form";
  for (const auto& event : events.all()) {
    ASSERT_TRUE(event.fields.contains("token")) << event.name;
    EXPECT_EQ(event.fields.at("token"), token) << event.name;
  }
  EXPECT_NE(makeRadio()->token(), token);
}

// ---- Closing from inside an event -----------------------------------------------------------

TEST_F(RadioLifecycleTest, CloseFromInsideTheReadinessReportLeavesNothingRunning) {
  onEvent = [this](const EmittedEvent& event) {
    if (event.name == "onNearbyState" && event.fields.at("available").get<bool>()) radio->close();
  };
  radio->configure(true, true);
  loop.runPending();
  EXPECT_FALSE(radio->sweeping()) << "no timer left behind by the reconciliation that reported";
  loop.advance(10.0);

  EXPECT_EQ(stateReports(), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(events.all().size(), 3u);
  EXPECT_FALSE(radio->sweeping());
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_FALSE(radioHost.isScanning());
  EXPECT_EQ(radioHost.usage().servicesAdded, 0u);
}

TEST_F(RadioLifecycleTest, CloseFromInsideALossReportStillReportsEachDeviceOnce) {
  bool closeOnLoss = false;
  onEvent = [&](const EmittedEvent& event) {
    if (closeOnLoss && event.name == "onNearbyLost") radio->close();
  };
  ASSERT_TRUE(startRadio(true, true));
  addIdentityPeer("peer one");
  addIdentityPeer("peer two");
  ASSERT_TRUE(waitForIdentities(2));
  const auto identified = deviceIdsOf("onNearbyIdentity");
  events.clear();

  closeOnLoss = true;
  radio->configure(true, false);
  loop.advance(5.0);

  EXPECT_EQ(events.count("onNearbyLost"), 2u);
  EXPECT_EQ(deviceIdsOf("onNearbyLost"), identified);
  EXPECT_EQ(stateReports(), std::vector<bool>{false});
  EXPECT_FALSE(radio->sweeping());
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_EQ(radio->linkCount() + radio->deviceCount() + radio->subscriberCount(), 0u);
}

// ---- Callbacks after close or destruction ----------------------------------------------------

enum class Ending { close, destroy };

class QueuedCallbacksTest : public RadioLifecycleTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(QueuedCallbacksTest, NeverReachTheRadio) {
  ASSERT_TRUE(startRadio(true, true));
  // A link held open in the middle of the radio's own exchange.
  auto& silent = addIdentityPeer("silent peer");
  silent.answerWrites(std::nullopt);
  ASSERT_TRUE(sim::runUntil(
      loop, [&] { return !silent.writes().empty(); }, 5.0));
  auto& first = addSubscribedClient("first");
  auto& second = addSubscribedClient("second");
  air.setLatency(0.05);

  // The radio's answer to `first` and `second`'s whole challenge reach their hosts in the same
  // delivery; the ending runs when `first` hears its answer, with the radio's write callback
  // and a state change still queued behind it.
  auto react = first.events().react;
  first.events().react = [&, react](const sim::CentralEvent& event) {
    react(event);
    if (event.name != "didWriteValue") return;
    radioHost.setCentralState(off);
    if (GetParam() == Ending::close) {
      radio->close();
    } else {
      radio.reset();
    }
  };
  first.send(sim::framesOf(challengeOf(1), 20).front());
  loop.advance(0.05);
  second.send(sim::framesOf(challengeOf(2), 40).front());
  events.clear();
  loop.advance(10.0);
  radioHost.setCentralState(on);
  loop.advance(10.0);

  if (GetParam() == Ending::close) {
    EXPECT_EQ(events.names(), std::vector<std::string>{"onNearbyState"});
  } else {
    EXPECT_TRUE(events.all().empty());
  }
  EXPECT_EQ(events.count("onNearbyIdentityRequest"), 0u);
  // Not even refused: the write was never handed to the radio.
  EXPECT_TRUE(second.answers().empty());
  EXPECT_FALSE(radioHost.isAdvertising());
  EXPECT_FALSE(radioHost.isScanning());
}

INSTANTIATE_TEST_SUITE_P(Endings, QueuedCallbacksTest, ::testing::Values(Ending::close, Ending::destroy),
                         [](const auto& info) { return info.param == Ending::close ? "Close" : "Destroy"; });

}  // namespace
}  // namespace nearby
