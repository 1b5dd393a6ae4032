/*
 * Connects a real platform to a fake bluetoothd over a private bus and records what comes out at
 * both ends. D-Bus calls made by the platform end up in the fake's record, read through inspect,
 * while callbacks end up in the recorders' event lists. Nothing reaches the recorders unless the
 * loop is run, so tests trigger something and then wait with runUntil for its effect. Helpers
 * bring a central or peripheral manager to the point where a test can begin.
 */
#pragma once

// The backend against a stand-in for bluetoothd on a private bus: the D-Bus calls, their
// arguments and the callbacks they turn into. The fixture and the delegates that record them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "backends/bluez/bluez_mapping.hpp"
#include "backends/bluez/bluez_platform.hpp"
#include "fake_bluez.hpp"

namespace nearby::bluez::testing {

// Being inline, these constants can sit in a header included by several test files. They
// dereference the parse result during start-up, so the text must be a valid UUID.
inline const Uuid serviceId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA20");
inline const Uuid requestId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA21");
inline const Uuid responseId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA22");

// Serves as delegate for both the manager and the peer, so that the callbacks of the two land in
// one list and their order can be checked.
class CentralRecorder final : public ble::CentralManagerDelegate, public ble::PeripheralDelegate {
 public:
  std::vector<std::string> events;
  // Holds the latest discovery; null means that nothing has been found yet, which is what
  // discoverPeer waits on.
  std::shared_ptr<ble::Peripheral> discovered;
  ble::AdvertisementData advertisement;
  // Entries read "event: message", for example "written: " followed by the error's text.
  std::vector<std::string> errors;
  std::vector<Bytes> values;

  void didUpdateState(ble::CentralManager&) override { events.push_back("state"); }
  void didDiscover(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                   const ble::AdvertisementData& data, int) override {
    events.push_back("discover");
    discovered = peripheral;
    advertisement = data;
  }
  void didConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&) override {
    events.push_back("connect");
  }
  // The error is not kept here or in didDisconnect; only the event shows that it happened.
  void didFailToConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&,
                        const ble::OptionalError&) override {
    events.push_back("fail");
  }
  void didDisconnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&,
                     const ble::OptionalError&) override {
    events.push_back("disconnect");
  }
  void didDiscoverServices(const std::shared_ptr<ble::Peripheral>&, const ble::OptionalError& error) override {
    note("services", error);
  }
  void didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Service>&,
                                  const ble::OptionalError& error) override {
    note("characteristics", error);
  }
  void didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>&,
                                  const ble::OptionalError& error) override {
    note("notifying", error);
  }
  void didWriteValue(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>&,
                     const ble::OptionalError& error) override {
    note("written", error);
  }
  void didUpdateValue(const std::shared_ptr<ble::Peripheral>&,
                      const std::shared_ptr<ble::Characteristic>& characteristic,
                      const ble::OptionalError& error) override {
    note("value", error);
    // Runs after an error as well, and stores empty bytes when the characteristic has no value, so
    // values has one entry per "value" event.
    values.push_back(characteristic->value().value_or(Bytes{}));
  }
  void didModifyServices(const std::shared_ptr<ble::Peripheral>&,
                         const std::vector<std::shared_ptr<ble::Service>>&) override {
    events.push_back("modified");
  }

  std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }

 private:
  // The event is recorded whether or not it failed, so a count of events alone does not prove
  // success; errors has to be checked too.
  void note(const std::string& event, const ble::OptionalError& error) {
    events.push_back(event);
    if (error) errors.push_back(event + ": " + error->message);
  }
};

class PeripheralRecorder final : public ble::PeripheralManagerDelegate {
 public:
  std::vector<std::string> events;
  // Requests are only collected, not answered. The test holds on to them and calls respond itself,
  // choosing the moment and the result.
  std::vector<std::shared_ptr<ble::AttRequest>> writes;
  // The most recent subscriber: a second one replaces the first, and unsubscribing does not clear
  // it.
  std::shared_ptr<ble::Central> subscriber;
  // Overwritten by each added service, and empty after a success.
  ble::OptionalError addError;

  void didUpdateState(ble::PeripheralManager&) override { events.push_back("state"); }
  void didAddService(ble::PeripheralManager&, const std::shared_ptr<ble::MutableService>&,
                     const ble::OptionalError& error) override {
    events.push_back("added");
    addError = error;
  }
  void didSubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                    const std::shared_ptr<ble::MutableCharacteristic>&) override {
    events.push_back("subscribe");
    subscriber = central;
  }
  void didUnsubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>&,
                      const std::shared_ptr<ble::MutableCharacteristic>&) override {
    events.push_back("unsubscribe");
  }
  void didReceiveWriteRequests(ble::PeripheralManager&,
                               const std::vector<std::shared_ptr<ble::AttRequest>>& requests) override {
    // One event per callback, which may carry several requests, so count("write") can be smaller
    // than writes.size().
    events.push_back("write");
    writes.insert(writes.end(), requests.begin(), requests.end());
  }
  void isReadyToUpdateSubscribers(ble::PeripheralManager&) override { events.push_back("ready"); }

  std::size_t count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }
};

class BluezBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also skips the test body, so tests may rely on fake and platform being
    // set.
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    // The modalias ends in 0542, which is BlueZ 5.66: notifications are shared by all devices
    // there. A test for 5.76 replaces the fake with one reporting 054C.
    fake = std::make_unique<FakeBluez>(bus.address(), "usb:v1D6Bp0246d0542");
    platform = makeBluezPlatform(loop, BluezOptions{"", bus.address()});
  }

  // Runs the loop until the condition holds; false after a generous limit.
  bool runUntil(const std::function<bool()>& done) {
    // The steady clock is not affected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The condition is tested before the loop runs, so one that already holds returns at once
    // without handling any pending event.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Short slices let the condition be tested again soon after a callback has changed
      // something.
      loop.context().run_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Runs the loop for SECONDS, whatever happens meanwhile.
  void runFor(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) loop.context().run_for(std::chrono::milliseconds(5));
  }

  // A scanning central that has discovered the fake's peer, with `recorder` as the peer's delegate.
  std::pair<std::unique_ptr<ble::CentralManager>, std::shared_ptr<ble::Peripheral>> discoverPeer(
      const std::shared_ptr<CentralRecorder>& recorder) {
    auto central = platform->makeCentralManager(recorder, {});
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns one. A timeout is therefore reported, but the function goes on.
    EXPECT_TRUE(runUntil([&] { return central->state() == ble::ManagerState::poweredOn; }));
    central->scanForPeripherals({serviceId}, ble::ScanOptions{true});
    EXPECT_TRUE(runUntil([&] { return recorder->discovered != nullptr; }));
    auto peripheral = recorder->discovered;
    // After a timed-out discovery there is no peer, so the delegate is set only if one was found.
    if (peripheral) peripheral->setDelegate(recorder);
    // The manager is handed over together with the peer, so the caller decides how long it lives.
    return {std::move(central), std::move(peripheral)};
  }

  // A powered peripheral manager that has published the identity service, with `recorder` as
  // its delegate.
  std::unique_ptr<ble::PeripheralManager> publishIdentityService(const std::shared_ptr<PeripheralRecorder>& recorder,
                                                                 std::shared_ptr<ble::MutableCharacteristic>& request,
                                                                 std::shared_ptr<ble::MutableCharacteristic>& response);

  // Whether the fake has seen the call by now; fakeSaw waits for it.
  bool fakeHasSeen(const std::string& call) {
    // The whole text must match, and calls from earlier in the test count too. Waiting a second
    // time for the same text succeeds at once; use fakeCalls to wait for a repetition.
    return fake->inspect<bool>([&](const FakeRecord& record) {
      return std::find(record.calls.begin(), record.calls.end(), call) != record.calls.end();
    });
  }
  bool fakeSaw(const std::string& call) {
    return runUntil([&] { return fakeHasSeen(call); });
  }
  // How many times the fake has seen the call by now.
  std::size_t fakeCalls(const std::string& call) {
    return fake->inspect<std::size_t>(
        [&](const FakeRecord& record) { return std::count(record.calls.begin(), record.calls.end(), call); });
  }

  // Members are destroyed in reverse order: the platform goes first, then the loop it was given,
  // then the fake, and the bus they share goes last. Keep this order.
  PrivateBus bus;
  std::unique_ptr<FakeBluez> fake;
  AsioLoop loop;
  std::unique_ptr<ble::Platform> platform;
};

// Fills in request and response for the caller, who needs these very objects later: to compare
// with the characteristic of a write, or to pass to updateValue.
inline std::shared_ptr<ble::MutableService> identityService(std::shared_ptr<ble::MutableCharacteristic>& request,
                                                            std::shared_ptr<ble::MutableCharacteristic>& response) {
  request = std::make_shared<ble::MutableCharacteristic>(requestId, ble::property::write, ble::permission::writeable);
  response = std::make_shared<ble::MutableCharacteristic>(responseId, ble::property::notify, ble::permission::readable);
  auto service = std::make_shared<ble::MutableService>(serviceId, true);
  service->setCharacteristics({request, response});
  return service;
}

inline std::unique_ptr<ble::PeripheralManager> BluezBusTest::publishIdentityService(
    const std::shared_ptr<PeripheralRecorder>& recorder, std::shared_ptr<ble::MutableCharacteristic>& request,
    std::shared_ptr<ble::MutableCharacteristic>& response) {
  auto manager = platform->makePeripheralManager(recorder, {});
  // A service added while the state is still unknown may come back with an error, so the manager
  // has to be powered on first.
  EXPECT_TRUE(runUntil([&] { return manager->state() == ble::ManagerState::poweredOn; }));
  manager->addService(identityService(request, response));
  // Expects a recorder that has seen no service yet. The event also comes when adding failed, so a
  // test that depends on success should look at addError.
  EXPECT_TRUE(runUntil([&] { return recorder->count("added") == 1; }));
  return manager;
}

}  // namespace nearby::bluez::testing
