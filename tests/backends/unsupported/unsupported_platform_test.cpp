#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backends/unsupported/unsupported_platform.hpp"
#include "loop/manual_loop.hpp"

namespace nearby {
namespace {

// Records state reports; every other callback is a fault for this backend.
class RecordingDelegate final : public ble::CentralManagerDelegate, public ble::PeripheralManagerDelegate {
 public:
  std::vector<ble::ManagerState> centralReports;
  std::vector<ble::ManagerState> peripheralReports;
  int unexpected = 0;

  void didUpdateState(ble::CentralManager& manager) override { centralReports.push_back(manager.state()); }
  void didUpdateState(ble::PeripheralManager& manager) override { peripheralReports.push_back(manager.state()); }
  void didDiscover(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&, const ble::AdvertisementData&,
                   int) override {
    ++unexpected;
  }
  void didConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&) override { ++unexpected; }
  void didFailToConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&,
                        const ble::OptionalError&) override {
    ++unexpected;
  }
  void didDisconnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&,
                     const ble::OptionalError&) override {
    ++unexpected;
  }
  void didAddService(ble::PeripheralManager&, const std::shared_ptr<ble::MutableService>&,
                     const ble::OptionalError&) override {
    ++unexpected;
  }
  void didSubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>&,
                    const std::shared_ptr<ble::MutableCharacteristic>&) override {
    ++unexpected;
  }
  void didUnsubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>&,
                      const std::shared_ptr<ble::MutableCharacteristic>&) override {
    ++unexpected;
  }
  void didReceiveWriteRequests(ble::PeripheralManager&, const std::vector<std::shared_ptr<ble::AttRequest>>&) override {
    ++unexpected;
  }
  void isReadyToUpdateSubscribers(ble::PeripheralManager&) override { ++unexpected; }
};

class UnsupportedPlatformTest : public testing::Test {
 protected:
  ManualLoop loop;
  UnsupportedPlatform platform{loop};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_F(UnsupportedPlatformTest, ManagersReportUnsupportedOnceAfterCreation) {
  auto central = platform.makeCentralManager(delegate, {});
  auto peripheral = platform.makePeripheralManager(delegate, {});
  // Nothing is delivered inside the call that made the managers.
  EXPECT_EQ(central->state(), ble::ManagerState::unknown);
  EXPECT_EQ(peripheral->state(), ble::ManagerState::unknown);
  EXPECT_TRUE(delegate->centralReports.empty());
  EXPECT_TRUE(delegate->peripheralReports.empty());

  loop.runPending();
  EXPECT_EQ(delegate->centralReports, std::vector{ble::ManagerState::unsupported});
  EXPECT_EQ(delegate->peripheralReports, std::vector{ble::ManagerState::unsupported});
  EXPECT_EQ(central->state(), ble::ManagerState::unsupported);
  EXPECT_EQ(peripheral->state(), ble::ManagerState::unsupported);
}

TEST_F(UnsupportedPlatformTest, OperationsNeverCallBack) {
  auto central = platform.makeCentralManager(delegate, {});
  auto peripheral = platform.makePeripheralManager(delegate, {});
  loop.runPending();

  central->scanForPeripherals({Uuid::random()}, {true});
  central->stopScan();
  central->connect(nullptr);
  central->cancelPeripheralConnection(nullptr);
  auto service = std::make_shared<ble::MutableService>(Uuid::random(), true);
  peripheral->addService(service);
  peripheral->startAdvertising({{Uuid::random()}});
  peripheral->stopAdvertising();
  peripheral->removeAllServices();
  peripheral->respond(nullptr, ble::AttResult::success);
  EXPECT_FALSE(peripheral->updateValue({1, 2, 3}, nullptr, {}));
  loop.advance(60);

  EXPECT_FALSE(central->isScanning());
  EXPECT_FALSE(peripheral->isAdvertising());
  EXPECT_EQ(delegate->unexpected, 0);
  EXPECT_EQ(delegate->centralReports.size(), 1u);
  EXPECT_EQ(delegate->peripheralReports.size(), 1u);
}

TEST_F(UnsupportedPlatformTest, DelegateIsLookedUpAtDelivery) {
  auto other = std::make_shared<RecordingDelegate>();
  auto central = platform.makeCentralManager(delegate, {});
  auto peripheral = platform.makePeripheralManager(delegate, {});
  central->setDelegate(other);
  peripheral->setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate>());
  loop.runPending();
  EXPECT_TRUE(delegate->centralReports.empty());
  EXPECT_EQ(other->centralReports.size(), 1u);
  EXPECT_TRUE(delegate->peripheralReports.empty());
  // The state changed even though nobody was told.
  EXPECT_EQ(peripheral->state(), ble::ManagerState::unsupported);
}

TEST_F(UnsupportedPlatformTest, DelegateGoneBeforeDeliveryReceivesNothing) {
  auto central = platform.makeCentralManager(delegate, {});
  std::weak_ptr<RecordingDelegate> watched = delegate;
  delegate.reset();
  loop.runPending();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(central->state(), ble::ManagerState::unsupported);
}

TEST_F(UnsupportedPlatformTest, ManagerGoneBeforeDeliveryIsNeverTouched) {
  platform.makeCentralManager(delegate, {}).reset();
  platform.makePeripheralManager(delegate, {}).reset();
  EXPECT_EQ(loop.runPending(), 2u);
  EXPECT_TRUE(delegate->centralReports.empty());
  EXPECT_TRUE(delegate->peripheralReports.empty());
}

}  // namespace
}  // namespace nearby
