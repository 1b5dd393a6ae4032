#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "backends/simulated/medium.hpp"
#include "common/uuid.hpp"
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

// What a manager reads and asks of the host it runs on: the host makes its managers, and they
// know it only through this.
class SimHostContext {
 public:
  virtual const HostAddress& address() const = 0;
  virtual Medium& medium() = 0;
  // Power, link parameters and the controller's room, as the host has them now.
  virtual ble::ManagerState centralState() const = 0;
  virtual ble::ManagerState peripheralState() const = 0;
  virtual std::size_t maximumWriteLength() const = 0;
  virtual std::size_t maximumUpdateLength() const = 0;
  virtual std::size_t transmitQueueCapacity() const = 0;
  virtual bool atConnectionLimit() const = 0;
  // Counters and fault hooks a test set on the host.
  virtual SimUsage& usageCounters() = 0;
  // The fault to apply to one operation now; consumes a failNext.
  virtual SimFault takeFault(SimOperation operation) = 0;
  virtual void applyRawWriteHook(RawWrite& write) const = 0;
  virtual std::size_t takeWriteBatchSize() = 0;
  // Stable for each remote host as long as both exist.
  virtual Uuid peerIdentifier(const HostAddress& remote) = 0;
  virtual void managerGone(const SimCentralManager& manager) = 0;
  virtual void managerGone(const SimPeripheralManager& manager) = 0;

 protected:
  ~SimHostContext() = default;
};

}  // namespace nearby::sim
