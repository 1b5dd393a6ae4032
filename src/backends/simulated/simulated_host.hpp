#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "backends/simulated/medium.hpp"
#include "backends/simulated/sim_host_context.hpp"
#include "common/anchor.hpp"
#include "common/secure_random.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::sim {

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
class SimulatedHost final : public ble::Platform, public SimHostContext {
 public:
  // `random` makes its address and the identifiers it gives peers: seeded on virtual time, so a
  // run can be replayed; the kernel's source between processes.
  SimulatedHost(MainLoop& loop, Medium& medium, std::string name, SecureRandom random);
  ~SimulatedHost() override;
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;

  const std::string& name() const { return name_; }
  const HostAddress& address() const override { return address_; }

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions options) override;
  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                                ble::ManagerOptions options) override;

  // Power, poweredOn by default. A live manager reports every change.
  void setCentralState(ble::ManagerState state);
  void setPeripheralState(ble::ManagerState state);
  ble::ManagerState centralState() const override { return centralState_; }
  ble::ManagerState peripheralState() const override { return peripheralState_; }

  // Link parameters, read when a connection opens. Write length: what centrals connecting to this
  // host may write (default 512). Update length: what this host's central takes in one
  // notification from the servers it connects to (default 185).
  void setMaximumWriteLength(std::size_t bytes) { maximumWriteLength_ = bytes; }
  void setMaximumUpdateLength(std::size_t bytes) { maximumUpdateLength_ = bytes; }
  std::size_t maximumWriteLength() const override { return maximumWriteLength_; }
  std::size_t maximumUpdateLength() const override { return maximumUpdateLength_; }
  // Values this host's peripheral queues per central before updateValue refuses (default 4);
  // 0 refuses everything. Raising it lets a refused sender continue.
  void setTransmitQueueCapacity(std::size_t values);
  std::size_t transmitQueueCapacity() const override { return transmitQueueCapacity_; }

  void setControllerLimits(ControllerLimits limits) { limits_ = limits; }
  const ControllerLimits& controllerLimits() const { return limits_; }
  // Links the live managers hold, as central (attempts included) and as peripheral.
  std::size_t connectionCount() const;
  bool atConnectionLimit() const override { return connectionCount() >= limits_.connections; }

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
  // The rest of what the managers ask of their host.
  Medium& medium() override { return medium_; }
  SimUsage& usageCounters() override { return usage_; }
  SimFault takeFault(SimOperation operation) override;
  void applyRawWriteHook(RawWrite& write) const override;
  std::size_t takeWriteBatchSize() override;
  Uuid peerIdentifier(const HostAddress& remote) override;
  void managerGone(const SimCentralManager& manager) override;
  void managerGone(const SimPeripheralManager& manager) override;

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
  // What the managers hold: they reach their host only while it lives.
  Anchor<SimHostContext> anchor_{*this};
};

}  // namespace nearby::sim
