#include "backends/unsupported/unsupported_platform.hpp"

#include "common/anchor.hpp"

namespace nearby {
namespace {

// Posts the manager's single state report. The posted task runs only while the report (and so
// the manager that holds it) lives, so a manager destroyed before delivery is never touched; the
// delegate is looked up at delivery, so the one current then (if any) receives it.
template <class Manager, class Delegate>
class StateReport {
 public:
  StateReport(MainLoop& loop, Manager& manager, std::weak_ptr<Delegate> delegate)
      : manager_(manager), delegate_(std::move(delegate)) {
    loop.post(anchor_.guard([](StateReport& self) {
      self.state_ = ble::ManagerState::unsupported;
      if (auto delegate = self.delegate_.lock()) delegate->didUpdateState(self.manager_);
    }));
  }
  StateReport(const StateReport&) = delete;
  StateReport& operator=(const StateReport&) = delete;

  ble::ManagerState state() const { return state_; }
  void setDelegate(std::weak_ptr<Delegate> delegate) { delegate_ = std::move(delegate); }

 private:
  Manager& manager_;
  std::weak_ptr<Delegate> delegate_;
  ble::ManagerState state_ = ble::ManagerState::unknown;
  Anchor<StateReport> anchor_{*this};
};

class UnsupportedCentralManager final : public ble::CentralManager {
 public:
  UnsupportedCentralManager(MainLoop& loop, std::weak_ptr<ble::CentralManagerDelegate> delegate)
      : report_(loop, *this, std::move(delegate)) {}

  ble::ManagerState state() const override { return report_.state(); }
  void setDelegate(std::weak_ptr<ble::CentralManagerDelegate> delegate) override {
    report_.setDelegate(std::move(delegate));
  }
  bool isScanning() const override { return false; }
  void scanForPeripherals(const std::vector<Uuid>&, ble::ScanOptions) override {}
  void stopScan() override {}
  void connect(const std::shared_ptr<ble::Peripheral>&) override {}
  void cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>&) override {}

 private:
  StateReport<ble::CentralManager, ble::CentralManagerDelegate> report_;
};

class UnsupportedPeripheralManager final : public ble::PeripheralManager {
 public:
  UnsupportedPeripheralManager(MainLoop& loop, std::weak_ptr<ble::PeripheralManagerDelegate> delegate)
      : report_(loop, *this, std::move(delegate)) {}

  ble::ManagerState state() const override { return report_.state(); }
  void setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate> delegate) override {
    report_.setDelegate(std::move(delegate));
  }
  void addService(const std::shared_ptr<ble::MutableService>&) override {}
  void removeAllServices() override {}
  void startAdvertising(const ble::AdvertisementData&) override {}
  bool isAdvertising() const override { return false; }
  void stopAdvertising() override {}
  void respond(const std::shared_ptr<ble::AttRequest>&, ble::AttResult) override {}
  bool updateValue(const Bytes&, const std::shared_ptr<ble::MutableCharacteristic>&,
                   const std::vector<std::shared_ptr<ble::Central>>&) override {
    return false;
  }

 private:
  StateReport<ble::PeripheralManager, ble::PeripheralManagerDelegate> report_;
};

}  // namespace

std::unique_ptr<ble::CentralManager> UnsupportedPlatform::makeCentralManager(
    std::weak_ptr<ble::CentralManagerDelegate> delegate, ble::ManagerOptions) {
  return std::make_unique<UnsupportedCentralManager>(loop_, std::move(delegate));
}

std::unique_ptr<ble::PeripheralManager> UnsupportedPlatform::makePeripheralManager(
    std::weak_ptr<ble::PeripheralManagerDelegate> delegate, ble::ManagerOptions) {
  return std::make_unique<UnsupportedPeripheralManager>(loop_, std::move(delegate));
}

}  // namespace nearby
