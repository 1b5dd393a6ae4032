#pragma once

// The radio as a central among scripted peer servers, on a clock where every boundary can be hit
// exactly: each delay is a power of two fraction of a second, so virtual times add up without
// rounding, and the radio's timers are held so a test runs the sweep at the very instant it wants.
// The radio, its host, its events and the event hook are the ones of RadioFixture.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/simulated/simulated_air.hpp"
#include "common/bytes.hpp"
#include "loop/main_loop.hpp"
#include "loop/manual_loop.hpp"
#include "platform/ble.hpp"
#include "platform_under_test.hpp"
#include "radio/nearby_apple_radio.hpp"
#include "radio_fixture.hpp"
#include "support/sim/frames.hpp"
#include "support/sim/scripted_peripheral.hpp"

namespace nearby {

// A central manager that only writes down what a callback's receiver asks of it: lets a test hand
// the radio a callback the simulation would never produce, and see the answer.
class RecordingCentralManager final : public ble::CentralManager {
 public:
  std::vector<std::shared_ptr<ble::Peripheral>> connected;
  std::vector<std::shared_ptr<ble::Peripheral>> cancelled;

  ble::ManagerState state() const override { return ble::ManagerState::poweredOn; }
  void setDelegate(std::weak_ptr<ble::CentralManagerDelegate>) override {}
  bool isScanning() const override { return true; }
  void scanForPeripherals(const std::vector<Uuid>&, ble::ScanOptions) override {}
  void stopScan() override {}
  void connect(const std::shared_ptr<ble::Peripheral>& peripheral) override { connected.push_back(peripheral); }
  void cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& peripheral) override {
    cancelled.push_back(peripheral);
  }
};

// Another object under a real peer's identifier, as a platform may hand out after it re-created
// its view of the peer.
class ForeignPeripheral final : public ble::Peripheral {
 public:
  explicit ForeignPeripheral(Uuid identifier) : identifier_(identifier) {}
  ble::PeripheralState reportedState = ble::PeripheralState::disconnected;
  std::size_t serviceDiscoveries = 0;

  Uuid identifier() const override { return identifier_; }
  ble::PeripheralState state() const override { return reportedState; }
  void setDelegate(std::weak_ptr<ble::PeripheralDelegate>) override {}
  void discoverServices(const std::vector<Uuid>&) override { ++serviceDiscoveries; }
  std::optional<std::vector<std::shared_ptr<ble::Service>>> services() const override { return std::nullopt; }
  void discoverCharacteristics(const std::vector<Uuid>&, const std::shared_ptr<ble::Service>&) override {}
  void setNotifyValue(bool, const std::shared_ptr<ble::Characteristic>&) override {}
  std::size_t maximumWriteValueLength(ble::WriteType) const override { return 20; }
  void writeValue(const Bytes&, const std::shared_ptr<ble::Characteristic>&, ble::WriteType) override {}

 private:
  Uuid identifier_;
};

// A peer server on a host of its own.
struct Peer {
  Peer(ManualLoop& loop, sim::SimulatedHost& host) : host(host), server(loop, host) {}
  sim::SimulatedHost& host;
  sim::ScriptedPeripheral server;
};

// The challenge followed by the proof's bytes, as a well-behaved peer answers.
inline Bytes responseMessage(const Bytes& challenge, std::string_view proof) {
  Bytes message = challenge;
  message.insert(message.end(), proof.begin(), proof.end());
  return message;
}

class ClientRadioTest : public RadioFixture {
 protected:
  static constexpr double latency = 1.0 / 64;

  ClientRadioTest() : RadioFixture(RadioTestLoop::Timers::held) {
    air.setLatency(latency);
    // These cases place discoveries at exact times.
    air.setAdvertisingDelay(0);
  }

  std::vector<std::unique_ptr<Peer>> peers;

  // A fresh radio, configured as asked and ready; the clock then stands on a whole second.
  void startRadio(bool advertise = false, bool scan = true) {
    radio = makeRadio();
    ASSERT_TRUE(RadioFixture::startRadio(advertise, scan));
    alignClock();
  }

  // A peer publishing `services` (one well-formed identity service by default). It advertises
  // nothing the radio scans for until advertise() is called.
  Peer& addPeer(std::vector<std::shared_ptr<ble::MutableService>> services = {}) {
    if (services.empty()) services.push_back(sim::ScriptedPeripheral::identityService(ids));
    auto& host = air.addHost("peer " + std::to_string(peers.size()));
    auto& peer = *peers.emplace_back(std::make_unique<Peer>(loop, host));
    EXPECT_TRUE(peer.server.publish(services, {}));
    return peer;
  }

  // A peer that starts advertising on the next whole second; `attempt` is set to the instant its
  // first advertisement reaches the radio, which connects right then.
  Peer& advertisingPeer(std::vector<std::shared_ptr<ble::MutableService>> services = {}) {
    Peer& peer = addPeer(std::move(services));
    attempt = alignClock() + 0.5;
    advertise(peer);
    return peer;
  }
  double attempt = 0;

  // `count` new peers, each answering "present", that have each proved themselves to the radio
  // once; the clock then stands a second past `start`, a whole second.
  void identifyPeers(std::size_t count, std::vector<Peer*>& identified, double& start) {
    for (std::size_t n = 0; n < count; ++n) identified.push_back(&addPeer());
    start = alignClock();
    for (auto* peer : identified) {
      answerWith(*peer, "present");
      advertise(*peer);
    }
    loop.advanceTo(start + 1);
    ASSERT_EQ(events.count("onNearbyIdentity"), count);
  }

  // Its advertisements reach the radio every half second from now on, the first half a second
  // from now.
  void advertise(Peer& peer) { peer.server.manager().startAdvertising({{ids.service}}); }
  void stopAdvertising(Peer& peer) { peer.server.manager().stopAdvertising(); }

  // Peers answering every challenge with a response carrying `proof`.
  void answerWith(Peer& peer, std::string proof) {
    peer.server.respondToMessages([proof](const Bytes& challenge, const ble::Central& central) {
      return sim::framesOf(responseMessage(challenge, proof), central.maximumUpdateValueLength());
    });
  }

  // Moves the clock to the next whole second, so times stay exact from here on.
  double alignClock() {
    loop.advanceTo(std::floor(loop.uptime()) + 1.0);
    return loop.uptime();
  }
  void sweep() { radioLoop.fire(); }

  // The radio host's view of the peer, once it was discovered.
  std::shared_ptr<ble::Peripheral> peripheralOf(const Peer& peer) const { return radioHost.peripheralFor(peer.host); }
  // The characteristic with that uuid among the ones the radio's host discovered on the peer.
  std::shared_ptr<ble::Characteristic> discoveredCharacteristic(const Peer& peer, const Uuid& uuid,
                                                                std::size_t serviceIndex = 0) const {
    auto peripheral = peripheralOf(peer);
    if (!peripheral || !peripheral->services() || peripheral->services()->size() <= serviceIndex) return nullptr;
    auto service = peripheral->services()->at(serviceIndex);
    for (const auto& characteristic :
         service->characteristics().value_or(std::vector<std::shared_ptr<ble::Characteristic>>{})) {
      if (characteristic->uuid() == uuid) return characteristic;
    }
    return nullptr;
  }

  // The peer's own object of that uuid in its n-th published service.
  static std::shared_ptr<ble::MutableCharacteristic> published(const Peer& peer, std::size_t service,
                                                               const Uuid& uuid) {
    for (const auto& characteristic : peer.server.services().at(service)->characteristics()) {
      if (characteristic->uuid() == uuid) return characteristic;
    }
    return nullptr;
  }

  const sim::SimUsage& usage() const { return radioHost.usage(); }
  std::vector<EmittedEvent> named(std::string_view name) const {
    std::vector<EmittedEvent> result;
    for (const auto& event : events.all()) {
      if (event.name == name) result.push_back(event);
    }
    return result;
  }

  // The values written to each request characteristic of the peer, in order.
  static std::map<const ble::MutableCharacteristic*, std::vector<Bytes>> writesByCharacteristic(const Peer& peer) {
    std::map<const ble::MutableCharacteristic*, std::vector<Bytes>> frames;
    for (const auto& request : peer.server.writes()) {
      if (request->value) frames[request->characteristic.get()].push_back(*request->value);
    }
    return frames;
  }
  // The challenge the radio wrote to the peer's only request characteristic; empty if none.
  static Bytes challengeWritten(const Peer& peer) {
    auto frames = writesByCharacteristic(peer);
    if (frames.size() != 1) return {};
    return sim::messageOf(frames.begin()->second).value_or(Bytes{});
  }
};

}  // namespace nearby
