// Both roles following bluetoothd and the bus as they come and go.

#include "bus_fixture.hpp"

namespace nearby::bluez::testing {
namespace {

TEST_F(BluezBusTest, FollowsBluetoothdLeavingAndComingBack) {
  auto centralRecorder = std::make_shared<CentralRecorder>();
  auto peripheralRecorder = std::make_shared<PeripheralRecorder>();
  auto central = platform->makeCentralManager(centralRecorder, {});
  auto manager = platform->makePeripheralManager(peripheralRecorder, {});
  // Both roles have to be powered on first; otherwise the wait for unknown below could be met by
  // the starting state.
  ASSERT_TRUE(runUntil([&] {
    return central->state() == ble::ManagerState::poweredOn && manager->state() == ble::ManagerState::poweredOn;
  }));
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  manager->addService(identityService(request, response));
  // This first callback is the one that must remain the only one after bluetoothd returns.
  ASSERT_TRUE(runUntil([&] { return peripheralRecorder->count("added") == 1; }));

  fake->post([](FakeBluez& bluez) { bluez.leaveBus(); });
  ASSERT_TRUE(runUntil([&] {
    return central->state() == ble::ManagerState::unknown && manager->state() == ble::ManagerState::unknown;
  }));

  fake->post([](FakeBluez& bluez) { bluez.joinBus(); });
  ASSERT_TRUE(runUntil([&] {
    return central->state() == ble::ManagerState::poweredOn && manager->state() == ble::ManagerState::poweredOn;
  }));
  // The service added before is registered again with the new bluetoothd, without a second callback.
  ASSERT_TRUE(
      runUntil([&] { return fake->inspect<int>([](const FakeRecord& record) { return record.registrations; }) == 2; }));
  EXPECT_EQ(peripheralRecorder->count("added"), 1u);
}

// Creates the private bus but no fake on it, so nobody answers for bluetoothd. A service added in
// this state is reported back with an error instead of waiting for bluetoothd to appear.
TEST(BluezWithoutBluetoothd, ManagersReportUnknownAndRefuseServices) {
  PrivateBus bus;
  if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
  AsioLoop loop;
  auto platform = makeBluezPlatform(loop, BluezOptions{"", bus.address()});
  auto recorder = std::make_shared<PeripheralRecorder>();
  auto manager = platform->makePeripheralManager(recorder, {});
  std::shared_ptr<ble::MutableCharacteristic> request, response;
  manager->addService(identityService(request, response));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // This test has no fixture and so no runUntil. It turns the loop itself in short slices, because
  // the callbacks arrive only while the loop runs.
  while (recorder->count("added") == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.context().run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(manager->state(), ble::ManagerState::unknown);
  // The state callback comes first and only once, even though the state it announces is unknown.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"state", "added"}));
  EXPECT_TRUE(recorder->addError.has_value());
}

}  // namespace
}  // namespace nearby::bluez::testing
