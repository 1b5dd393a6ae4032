#include "backends/simulated/simulated_host.hpp"

#include <utility>

#include "backends/simulated/sim_central_manager.hpp"
#include "backends/simulated/sim_peripheral_manager.hpp"

namespace nearby::sim {

SimulatedHost::SimulatedHost(MainLoop& loop, Medium& medium, std::string name, SecureRandom random)
    : loop_(loop),
      medium_(medium),
      name_(std::move(name)),
      random_(std::move(random)),
      address_(Uuid::random(random_)) {}

SimulatedHost::~SimulatedHost() {
  anchor_.release();
  // The medium has already dropped this host's connections; its managers just go quiet.
  if (central_) central_->detach(false);
  if (peripheral_) peripheral_->detach(false);
}

std::unique_ptr<ble::CentralManager> SimulatedHost::makeCentralManager(
    std::weak_ptr<ble::CentralManagerDelegate> delegate, ble::ManagerOptions) {
  if (central_) central_->detach(true);
  auto manager = std::make_unique<SimCentralManager>(loop_, anchor_.ref(), std::move(delegate));
  central_ = manager.get();
  return manager;
}

std::unique_ptr<ble::PeripheralManager> SimulatedHost::makePeripheralManager(
    std::weak_ptr<ble::PeripheralManagerDelegate> delegate, ble::ManagerOptions) {
  if (peripheral_) peripheral_->detach(true);
  auto manager = std::make_unique<SimPeripheralManager>(loop_, anchor_.ref(), std::move(delegate));
  peripheral_ = manager.get();
  return manager;
}

void SimulatedHost::setCentralState(ble::ManagerState state) {
  centralState_ = state;
  if (central_) central_->powerChanged();
}

void SimulatedHost::setPeripheralState(ble::ManagerState state) {
  peripheralState_ = state;
  if (peripheral_) peripheral_->powerChanged();
}

void SimulatedHost::setTransmitQueueCapacity(std::size_t values) {
  transmitQueueCapacity_ = values;
  if (peripheral_) peripheral_->capacityChanged();
}

std::size_t SimulatedHost::connectionCount() const {
  return (central_ ? central_->connectionCount() : 0) + (peripheral_ ? peripheral_->connectionCount() : 0);
}

bool SimulatedHost::isScanning() const { return central_ && central_->isScanning(); }

bool SimulatedHost::isAdvertising() const { return peripheral_ && peripheral_->isAdvertising(); }
std::size_t SimulatedHost::publishedServiceCount() const {
  return peripheral_ ? peripheral_->publishedServiceCount() : 0;
}

std::shared_ptr<ble::Peripheral> SimulatedHost::peripheralFor(const SimulatedHost& remote) const {
  return central_ ? central_->peripheralFor(remote.address()) : nullptr;
}

std::shared_ptr<ble::Central> SimulatedHost::centralFor(const SimulatedHost& remote) const {
  return peripheral_ ? peripheral_->centralFor(remote.address()) : nullptr;
}

CentralEndpoint* SimulatedHost::centralEndpoint() const { return central_; }

PeripheralEndpoint* SimulatedHost::peripheralEndpoint() const { return peripheral_; }

SimFault SimulatedHost::takeFault(SimOperation operation) {
  auto found = faults_.find(operation);
  if (found == faults_.end()) return SimFault::none;
  auto fault = found->second;
  if (fault == SimFault::failNext) found->second = SimFault::none;
  return fault;
}

void SimulatedHost::applyRawWriteHook(RawWrite& write) const {
  if (rawWriteHook_) rawWriteHook_(write);
}

std::size_t SimulatedHost::takeWriteBatchSize() { return std::exchange(writeBatchSize_, 1); }

Uuid SimulatedHost::peerIdentifier(const HostAddress& remote) {
  auto found = peerIdentifiers_.find(remote);
  if (found == peerIdentifiers_.end()) found = peerIdentifiers_.emplace(remote, Uuid::random(random_)).first;
  return found->second;
}

void SimulatedHost::managerGone(const SimCentralManager& manager) {
  if (central_ == &manager) central_ = nullptr;
}

void SimulatedHost::managerGone(const SimPeripheralManager& manager) {
  if (peripheral_ == &manager) peripheral_ = nullptr;
}

}  // namespace nearby::sim
