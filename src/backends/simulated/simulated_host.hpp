#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backends/simulated/medium.hpp"
#include "common/anchor.hpp"
#include "common/secure_random.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::sim {

class SimCentralManager;
class SimPeripheralManager;

// Operations whose outcome a test can force, set on the host whose manager performs them.
enum class SimOperation { connect, discoverServices, discoverCharacteristics, setNotifyValue, writeValue, addService };

enum class SimFault {
  none,
  failNext,    // the next one reports an error; later ones behave normally
  failAlways,  // every one reports an error
  stall,       // none is ever answered
};

// A write on its way out of this host's central, as a raw-write hook sees it. The hook may point
// it at another discovered characteristic of the same peripheral or give it a non-zero offset,
// so a scripted client can send frames no well-behaved stack would.
struct RawWrite {
  std::shared_ptr<ble::Characteristic> characteristic;
  std::size_t offset = 0;
  Bytes value;
  ble::WriteType type = ble::WriteType::withResponse;
};
using RawWriteHook = std::function<void(RawWrite&)>;

// How often this host's managers were asked to do something; lets a test see calls a peer
// cannot observe over the air (a characteristic discovery, a scan restart).
struct SimUsage {
  std::size_t scans = 0;
  std::size_t scanStops = 0;
  std::size_t connects = 0;
  std::size_t cancels = 0;
  std::size_t serviceDiscoveries = 0;
  std::size_t characteristicDiscoveries = 0;
  std::size_t notifyChanges = 0;
  std::size_t writes = 0;
  std::size_t servicesAdded = 0;
  std::size_t serviceRemovals = 0;
  std::size_t advertisingStarts = 0;
  std::size_t advertisingStops = 0;
  std::size_t updates = 0;
  std::size_t responses = 0;
};

// What one controller takes at once. The Bluetooth Core standard fixes no number of
// connections: it is each controller's resource, and one that has none left refuses to initiate
// (HCI error 0x09, Connection Limit Exceeded, Core Vol 1, Part F, 2.9) and stops connectable
// advertising until a link ends (as Nordic's SoftDevices document). Documented figures run from
// 8 to 20 links in all (docs/simulated-air.md); the default is the upper one, which the radio's
// own use (8 links as central beside the centrals it serves) fits.
struct ControllerLimits {
  // Links at once, as central and as peripheral together; attempts still being set up count.
  std::size_t connections = 20;
};

// One simulated device: a Bluetooth LE platform with a central and a peripheral role, its power
// states, link parameters and fault hooks. It runs the same model whatever Medium connects it to
// other hosts. At most one central and one peripheral manager are live at a time: making a new
// one retires the previous one as if its host had gone.
class SimulatedHost final : public ble::Platform {
 public:
  // `random` makes its address and the identifiers it gives peers: seeded on virtual time, so a
  // run can be replayed; the kernel's source between processes.
  SimulatedHost(MainLoop& loop, Medium& medium, std::string name, SecureRandom random);
  ~SimulatedHost() override;
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  const std::string& name() const { return name_; }
  const HostAddress& address() const { return address_; }

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions options) override;
  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(
      std::weak_ptr<ble::PeripheralManagerDelegate> delegate, ble::ManagerOptions options) override;

  // Power, poweredOn by default. A live manager reports every change.
  void setCentralState(ble::ManagerState state);
  void setPeripheralState(ble::ManagerState state);
  ble::ManagerState centralState() const { return centralState_; }
  ble::ManagerState peripheralState() const { return peripheralState_; }

  // Link parameters, read when a connection opens. Write length: what centrals connecting to this
  // host may write (default 512). Update length: what this host's central takes in one
  // notification from the servers it connects to (default 185).
  void setMaximumWriteLength(std::size_t bytes) { maximumWriteLength_ = bytes; }
  void setMaximumUpdateLength(std::size_t bytes) { maximumUpdateLength_ = bytes; }
  std::size_t maximumWriteLength() const { return maximumWriteLength_; }
  std::size_t maximumUpdateLength() const { return maximumUpdateLength_; }
  // Values this host's peripheral queues per central before updateValue refuses (default 4);
  // 0 refuses everything. Raising it lets a refused sender continue.
  void setTransmitQueueCapacity(std::size_t values);
  std::size_t transmitQueueCapacity() const { return transmitQueueCapacity_; }

  void setControllerLimits(ControllerLimits limits) { limits_ = limits; }
  const ControllerLimits& controllerLimits() const { return limits_; }
  // Links the live managers hold, as central (attempts included) and as peripheral.
  std::size_t connectionCount() const;
  bool atConnectionLimit() const { return connectionCount() >= limits_.connections; }

  // Fault hooks.
  void setFault(SimOperation operation, SimFault fault) { faults_[operation] = fault; }
  void setRawWriteHook(RawWriteHook hook) { rawWriteHook_ = std::move(hook); }
  // The next `count` writes with response reaching this host's peripheral are delivered as one
  // batch of requests.
  void batchIncomingWrites(std::size_t count) { writeBatchSize_ = count; }

  // What the live managers are doing, for tests.
  const SimUsage& usage() const { return usage_; }
  bool isScanning() const;
  bool isAdvertising() const;
  // Services in the peripheral role's database, as a peer would discover them.
  std::size_t publishedServiceCount() const;
  // The object this host's central uses for `remote`, once it was discovered; null otherwise.
  std::shared_ptr<ble::Peripheral> peripheralFor(const SimulatedHost& remote) const;
  // The object this host's peripheral uses for `remote` while it is connected; null otherwise.
  std::shared_ptr<ble::Central> centralFor(const SimulatedHost& remote) const;

  // For media: the live managers, if any.
  CentralEndpoint* centralEndpoint() const;
  PeripheralEndpoint* peripheralEndpoint() const;

 private:
  friend class SimCentralManager;
  friend class SimPeripheralManager;

  // The model's side of the host.
  Medium& medium() { return medium_; }
  SimUsage& usageCounters() { return usage_; }
  // The fault to apply to one operation now; consumes a failNext.
  SimFault takeFault(SimOperation operation);
  void applyRawWriteHook(RawWrite& write) const;
  std::size_t takeWriteBatchSize();
  // Stable for each remote host as long as both exist.
  Uuid peerIdentifier(const HostAddress& remote);
  void managerGone(const SimCentralManager& manager);
  void managerGone(const SimPeripheralManager& manager);

  MainLoop& loop_;
  Medium& medium_;
  const std::string name_;
  SecureRandom random_;
  const HostAddress address_;
  ble::ManagerState centralState_ = ble::ManagerState::poweredOn;
  ble::ManagerState peripheralState_ = ble::ManagerState::poweredOn;
  std::size_t maximumWriteLength_ = 512;
  std::size_t maximumUpdateLength_ = 185;
  std::size_t transmitQueueCapacity_ = 4;
  ControllerLimits limits_;
  std::map<SimOperation, SimFault> faults_;
  RawWriteHook rawWriteHook_;
  std::size_t writeBatchSize_ = 1;
  SimUsage usage_;
  std::map<HostAddress, Uuid> peerIdentifiers_;
  SimCentralManager* central_ = nullptr;        // live manager, not owned; it detaches itself
  SimPeripheralManager* peripheral_ = nullptr;  // live manager, not owned; it detaches itself
  Anchor<SimulatedHost> anchor_{*this};
};

}  // namespace nearby::sim
