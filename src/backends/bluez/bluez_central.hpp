#pragma once

// The central role on BlueZ: discovery, connections to peers and their GATT client.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/bluez/bluez_stack.hpp"
#include "backends/bluez/discovery_hold.hpp"
#include "backends/shared/identity_table.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {

class BluezCentral;

class BluezService;

// A characteristic of a peer, valid for one connection.
class BluezCharacteristic final : public ble::Characteristic {
 public:
  BluezCharacteristic(std::string path, Uuid uuid, std::uint8_t properties, std::weak_ptr<BluezService> service);

  Uuid uuid() const override { return uuid_; }
  std::uint8_t properties() const override { return properties_; }
  bool isNotifying() const override { return notifying_; }
  std::optional<Bytes> value() const override { return value_; }
  std::shared_ptr<ble::Service> service() const override;

  const std::string& path() const { return path_; }

 private:
  friend class BluezCentral;
  friend class BluezPeripheral;

  std::string path_;
  Uuid uuid_;
  std::uint8_t properties_;
  std::weak_ptr<BluezService> service_;
  // What the radio sees; changed when the matching callback is delivered.
  bool notifying_ = false;
  std::optional<Bytes> value_;
  // What has been asked of BlueZ: values are passed on while notifications are wanted.
  bool notificationsWanted_ = false;
  std::deque<Bytes> writes_;
  bool writeInFlight_ = false;
};

// A service of a peer, valid for one connection.
class BluezService final : public ble::Service {
 public:
  BluezService(std::string path, Uuid uuid) : path_(std::move(path)), uuid_(uuid) {}

  Uuid uuid() const override { return uuid_; }
  std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics() const override {
    return characteristics_;
  }

  const std::string& path() const { return path_; }

 private:
  friend class BluezCentral;

  std::string path_;
  Uuid uuid_;
  std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics_;
};

// One remote device of the adapter in use. The same object stands for the device as long as
// bluetoothd keeps it; its services and characteristics are made anew for each connection.
class BluezPeripheral final : public ble::Peripheral, public std::enable_shared_from_this<BluezPeripheral> {
 public:
  BluezPeripheral(std::weak_ptr<BluezCentral> central, std::string devicePath, Uuid identifier);

  Uuid identifier() const override { return identifier_; }
  ble::PeripheralState state() const override { return state_; }
  void setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) override { delegate_ = std::move(delegate); }
  void discoverServices(const std::vector<Uuid>& services) override;
  std::optional<std::vector<std::shared_ptr<ble::Service>>> services() const override { return services_; }
  void discoverCharacteristics(const std::vector<Uuid>& characteristics,
                               const std::shared_ptr<ble::Service>& service) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) override;
  std::size_t maximumWriteValueLength(ble::WriteType type) const override;
  void writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& characteristic,
                  ble::WriteType type) override;

  const std::string& devicePath() const { return devicePath_; }
  std::shared_ptr<ble::PeripheralDelegate> delegate() const { return delegate_.lock(); }

 private:
  friend class BluezCentral;

  // Forgets everything that belonged to the current connection.
  void resetConnection();

  std::weak_ptr<BluezCentral> central_;
  std::string devicePath_;
  Uuid identifier_;
  std::weak_ptr<ble::PeripheralDelegate> delegate_;
  ble::PeripheralState state_ = ble::PeripheralState::disconnected;
  // Bumped by every connection attempt and every end of a connection: replies of an older
  // connection are recognised by it and dropped.
  std::uint64_t connection_ = 0;
  // The wait for our turn before we ask bluetoothd to connect.
  std::unique_ptr<Timer> connectTurn_;
  std::optional<std::vector<Uuid>> servicesWanted_;
  std::optional<std::vector<std::shared_ptr<ble::Service>>> services_;
  backend::IdentityTable<std::string, BluezService, backend::Holding::strong> servicesByPath_;
  backend::IdentityTable<std::string, BluezCharacteristic, backend::Holding::strong> characteristicsByPath_;
};

// The logic behind the central manager; shared so that posted callbacks and peripherals can
// tell whether it still exists.
class BluezCentral final : public StackListener, public std::enable_shared_from_this<BluezCentral> {
 public:
  BluezCentral(std::shared_ptr<BluezStack> stack, std::weak_ptr<ble::CentralManagerDelegate> delegate);
  ~BluezCentral() override;

  // Called once by the manager that owns this object, and with null when it goes.
  void attach(ble::CentralManager* manager);
  void start();

  ble::ManagerState state() const { return reportedState_; }
  void setDelegate(std::weak_ptr<ble::CentralManagerDelegate> delegate) { delegate_ = std::move(delegate); }
  bool isScanning() const { return scanning_; }
  void scanForPeripherals(const std::vector<Uuid>& services, ble::ScanOptions options);
  void stopScan();
  void connect(const std::shared_ptr<ble::Peripheral>& peripheral);
  void cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& peripheral);

  // Peripheral operations.
  void discoverServices(BluezPeripheral& peripheral, const std::vector<Uuid>& services);
  void discoverCharacteristics(BluezPeripheral& peripheral, const std::vector<Uuid>& characteristics,
                               const std::shared_ptr<ble::Service>& service);
  void setNotifyValue(BluezPeripheral& peripheral, bool enabled,
                      const std::shared_ptr<ble::Characteristic>& characteristic);
  std::size_t maximumWriteValueLength(const BluezPeripheral& peripheral, ble::WriteType type) const;
  void writeValue(BluezPeripheral& peripheral, const Bytes& value,
                  const std::shared_ptr<ble::Characteristic>& characteristic, ble::WriteType type);

  // StackListener.
  void stackChanged() override;
  void connectionLost() override {}
  void objectChanged(const ObjectEvent& event) override;

 private:
  enum class DiscoveryPhase { idle, starting, active, stopping };

  template <typename Action>
  void toCentralDelegate(Action action);
  template <typename Action>
  void toPeripheralDelegate(const std::shared_ptr<BluezPeripheral>& peripheral, Action action);

  std::shared_ptr<BluezPeripheral> peripheralFor(const std::string& devicePath);
  std::shared_ptr<BluezPeripheral> knownPeripheral(const std::string& devicePath) const;
  BluezPeripheral* owned(const std::shared_ptr<ble::Peripheral>& peripheral) const;
  std::shared_ptr<BluezCharacteristic> current(BluezPeripheral& peripheral,
                                               const std::shared_ptr<ble::Characteristic>& characteristic) const;
  bool linkUp(const BluezPeripheral& peripheral) const;

  void startDiscovery();
  void stopDiscovery(const std::string& adapter, bool reportRecent);
  void restartDiscovery();
  void resetDiscovery();
  void holdDiscovery();
  void releaseHold(const std::string& devicePath);
  void noteAdvertisement(const std::string& devicePath);
  void reportDevice(const std::string& devicePath);
  void reportRecentDevices();

  void requestConnection(const std::shared_ptr<BluezPeripheral>& peripheral, std::uint64_t connection);
  static bool peerLinkUp(const DeviceRecord& device);
  std::string adapterAddress() const;
  void confirmConnected(const std::shared_ptr<BluezPeripheral>& peripheral, std::uint64_t connection);
  void establishConnection(const std::shared_ptr<BluezPeripheral>& peripheral);
  void failConnection(const std::shared_ptr<BluezPeripheral>& peripheral, const ble::Error& error);
  void endConnection(const std::shared_ptr<BluezPeripheral>& peripheral, const ble::OptionalError& error);
  void disconnectLink(const std::string& devicePath);
  void disconnectWhenServerIdle(const std::string& devicePath);
  bool serverInUse(const std::string& devicePath) const;
  void completeServiceDiscovery(const std::shared_ptr<BluezPeripheral>& peripheral);
  void reportServices(const std::shared_ptr<BluezPeripheral>& peripheral);
  // Whether the cache has, below `parentPath`, a service (device path) or characteristic
  // (service path) of each of `uuids`; of any UUID when none is given.
  enum class Cached { services, characteristics };
  bool cacheHolds(Cached kind, const std::string& parentPath, const std::vector<Uuid>& uuids) const;
  void reportCharacteristics(const std::shared_ptr<BluezPeripheral>& peripheral, const std::vector<Uuid>& wanted,
                             const std::shared_ptr<ble::Service>& candidate);
  void sendNextWrite(const std::shared_ptr<BluezPeripheral>& peripheral,
                     const std::shared_ptr<BluezCharacteristic>& characteristic);
  void dropAllPeripherals(const ble::Error& error);

  std::shared_ptr<BluezStack> stack_;
  MainLoop& loop_;
  std::weak_ptr<ble::CentralManagerDelegate> delegate_;
  ble::CentralManager* manager_ = nullptr;
  ble::ManagerState reportedState_ = ble::ManagerState::unknown;
  std::uint64_t epoch_ = 0;

  backend::IdentityTable<std::string, BluezPeripheral, backend::Holding::strong> peripherals_;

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
  std::map<std::string, std::unique_ptr<Timer>> deferredDisconnects_;
};

// The CentralManager the radio holds; a thin owner of BluezCentral.
class BluezCentralManager final : public ble::CentralManager {
 public:
  BluezCentralManager(std::shared_ptr<BluezStack> stack, std::weak_ptr<ble::CentralManagerDelegate> delegate);
  ~BluezCentralManager() override;

  ble::ManagerState state() const override { return central_->state(); }
  void setDelegate(std::weak_ptr<ble::CentralManagerDelegate> delegate) override {
    central_->setDelegate(std::move(delegate));
  }
  bool isScanning() const override { return central_->isScanning(); }
  void scanForPeripherals(const std::vector<Uuid>& services, ble::ScanOptions options) override {
    central_->scanForPeripherals(services, options);
  }
  void stopScan() override { central_->stopScan(); }
  void connect(const std::shared_ptr<ble::Peripheral>& peripheral) override { central_->connect(peripheral); }
  void cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& peripheral) override {
    central_->cancelPeripheralConnection(peripheral);
  }

 private:
  std::shared_ptr<BluezCentral> central_;
};

}  // namespace nearby::bluez
