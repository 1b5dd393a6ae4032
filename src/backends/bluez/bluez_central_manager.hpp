#pragma once

// Our central role on BlueZ: discovery, connections to peers and their GATT client.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backends/bluez/bluez_call.hpp"
#include "backends/bluez/bluez_remote_peripheral.hpp"
#include "backends/bluez/bluez_stack.hpp"
#include "backends/bluez/discovery_hold.hpp"
#include "backends/shared/identity_table.hpp"
#include "common/anchor.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {

class BluezCentralManager final : public ble::CentralManager, public StackListener {
 public:
  BluezCentralManager(std::shared_ptr<BluezStack> stack, std::weak_ptr<ble::CentralManagerDelegate> delegate);
  ~BluezCentralManager() override;
  BluezCentralManager(const BluezCentralManager&) = delete;
  BluezCentralManager& operator=(const BluezCentralManager&) = delete;

  // ble::CentralManager.
  ble::ManagerState state() const override { return reportedState_; }
  void setDelegate(std::weak_ptr<ble::CentralManagerDelegate> delegate) override { delegate_ = std::move(delegate); }
  bool isScanning() const override { return scanning_; }
  void scanForPeripherals(const std::vector<Uuid>& services, ble::ScanOptions options) override;
  void stopScan() override;
  void connect(const std::shared_ptr<ble::Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& peripheral) override;

  // For our peripherals.
  BluezStack& stack() { return *stack_; }

  // StackListener.
  void stackChanged() override;
  void connectionLost() override {}
  void objectChanged(const ObjectEvent& event) override;

 private:
  enum class DiscoveryPhase { idle, starting, active, stopping };
  using Peripheral = std::shared_ptr<BluezRemotePeripheral>;

  template <typename Action>
  void toCentralDelegate(Action action);
  // A callback that runs `handler(*this, peripheral, arguments...)` only while this central
  // lives and the peripheral is still on the connection it is on now (and in `state`, if given).
  template <typename Handler>
  auto onSameConnection(const Peripheral& peripheral, Handler handler,
                        std::optional<ble::PeripheralState> state = std::nullopt);
  // A callback that runs `handler(*this, arguments...)` while the discovery generation it was
  // made in is still the current one.
  template <typename Handler>
  auto onSameDiscovery(Handler handler);

  Peripheral peripheralFor(const std::string& devicePath);
  Peripheral knownPeripheral(const std::string& devicePath) const;
  BluezRemotePeripheral* owned(const std::shared_ptr<ble::Peripheral>& peripheral) const;

  void startDiscovery();
  void stopDiscovery(const std::string& adapter, bool reportRecent);
  void restartDiscovery();
  void resetDiscovery();
  void holdDiscovery();
  void releaseHold(const std::string& devicePath);
  void noteAdvertisement(const std::string& devicePath);
  void reportDevice(const std::string& devicePath);
  void reportRecentDevices();
  void onFilterSet(const Outcome<>& outcome);
  void onDiscoveryStarted(const std::string& adapter, const Outcome<>& outcome);
  void onDiscoveryStopped(bool reportRecent);

  void onTurnCame(const Peripheral& peripheral);
  void requestConnection(const Peripheral& peripheral);
  static bool peerLinkUp(const DeviceRecord& device);
  std::vector<Uuid> scannedServicesOf(const DeviceRecord& device) const;
  void forgetIfShownWithoutOurService(const std::string& devicePath, const DeviceRecord& device);
  std::string adapterAddress() const;
  void onConnectReply(const Peripheral& peripheral, const Outcome<>& outcome);
  void confirmConnected(const Peripheral& peripheral);
  void onConnectedRead(const Peripheral& peripheral, const Outcome<bool>& outcome);
  void establishConnection(const Peripheral& peripheral);
  // Our side of the connection is over: its replies are dropped from now on.
  void leaveConnection(const Peripheral& peripheral);
  void failConnection(const Peripheral& peripheral, const ble::Error& error);
  void endConnection(const Peripheral& peripheral, const ble::OptionalError& error);
  void onDisconnectReply(const Peripheral& peripheral, const Outcome<>& outcome);
  void disconnectLink(const std::string& devicePath);
  void disconnectWhenServerIdle(const std::string& devicePath);
  void onServerIdleWait(std::string devicePath);
  bool serverInUse(const std::string& devicePath) const;
  void dropAllPeripherals(const ble::Error& error);

  std::shared_ptr<BluezStack> stack_;
  MainLoop& loop_;
  std::weak_ptr<ble::CentralManagerDelegate> delegate_;
  ble::ManagerState reportedState_ = ble::ManagerState::unknown;
  std::uint64_t epoch_ = 0;

  backend::IdentityTable<std::string, BluezRemotePeripheral, backend::Holding::strong> peripherals_;

  bool scanning_ = false;
  std::vector<Uuid> scanServices_;
  bool allowDuplicates_ = false;
  DiscoveryPhase discoveryPhase_ = DiscoveryPhase::idle;
  std::uint64_t discoveryGeneration_ = 0;
  // bluetoothd keeps our discovery filter across stops: it is set once per generation.
  bool discoveryFilterSet_ = false;
  std::unique_ptr<Timer> restartTimer_;
  DiscoveryHold hold_;
  std::unique_ptr<Timer> holdTimer_;
  // When each device last sent us an advertisement, by device path.
  std::map<std::string, double> lastAdvertisement_;
  std::map<std::string, bool> reportedWithoutDuplicates_;
  // Devices asked to be forgotten, until bluetoothd removes them.
  std::set<std::string> forgotten_;
  std::map<std::string, std::unique_ptr<Timer>> deferredDisconnects_;

  Anchor<BluezCentralManager> anchor_{*this};
};

}  // namespace nearby::bluez
