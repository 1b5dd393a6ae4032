#pragma once

// The Bluetooth LE platform the radio is written against: a central role that scans for and
// connects to peers, a peripheral role that publishes a GATT service and notifies subscribers.
//
// Rules every backend keeps:
// - Objects are handed out as shared pointers and the radio matches them by identity (the
//   pointer), never by value: a new connection to the same peer yields new service and
//   characteristic objects.
// - Every operation is asynchronous. Its outcome, and every other event, reaches the delegate
//   as a callback posted to the main loop; no callback runs inside the call that caused it.
// - Delegates are held weakly and looked up when a callback is delivered, not when it is
//   queued: a cleared delegate, or one that no longer exists, receives nothing.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/uuid.hpp"

namespace nearby::ble {

enum class ManagerState { unknown, resetting, unsupported, unauthorized, poweredOff, poweredOn };

// An error passed with a callback. The radio never looks inside it.
struct Error {
  std::string message;
};
using OptionalError = std::optional<Error>;

// ATT results a GATT server gives to a write.
enum class AttResult : std::uint8_t {
  success = 0x00,
  writeNotPermitted = 0x03,
  invalidAttributeValueLength = 0x0D,
  unlikelyError = 0x0E,
};

// Characteristic property bits.
namespace property {
constexpr std::uint8_t writeWithoutResponse = 0x04;
constexpr std::uint8_t write = 0x08;
constexpr std::uint8_t notify = 0x10;
constexpr std::uint8_t indicate = 0x20;
}  // namespace property

// Attribute permission bits of a local characteristic.
namespace permission {
constexpr std::uint8_t readable = 0x01;
constexpr std::uint8_t writeable = 0x02;
}  // namespace permission

enum class WriteType { withResponse, withoutResponse };
enum class PeripheralState { disconnected, connecting, connected, disconnecting };

struct ManagerOptions {
  bool showPowerAlert = false;
};
struct ScanOptions {
  bool allowDuplicates = false;
};
struct AdvertisementData {
  std::vector<Uuid> serviceUuids;
};

// ---- Central role: remote objects ------------------------------------------------------------

class Service;

class Characteristic {
 public:
  virtual ~Characteristic() = default;
  virtual Uuid uuid() const = 0;
  virtual std::uint8_t properties() const = 0;
  virtual bool isNotifying() const = 0;
  // The latest value received, if any.
  virtual std::optional<Bytes> value() const = 0;
  // Null once the service object is gone.
  virtual std::shared_ptr<Service> service() const = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Uuid uuid() const = 0;
  // Absent until characteristics were discovered.
  virtual std::optional<std::vector<std::shared_ptr<Characteristic>>> characteristics() const = 0;
};

class PeripheralDelegate;

// A remote peer as seen by the central role.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // Stable for one peer while the platform knows it; never leaves the helper.
  virtual Uuid identifier() const = 0;
  virtual PeripheralState state() const = 0;
  virtual void setDelegate(std::weak_ptr<PeripheralDelegate> delegate) = 0;
  virtual void discoverServices(const std::vector<Uuid>& services) = 0;
  // Absent until services were discovered.
  virtual std::optional<std::vector<std::shared_ptr<Service>>> services() const = 0;
  virtual void discoverCharacteristics(const std::vector<Uuid>& characteristics,
                                       const std::shared_ptr<Service>& service) = 0;
  virtual void setNotifyValue(bool enabled, const std::shared_ptr<Characteristic>& characteristic) = 0;
  virtual std::size_t maximumWriteValueLength(WriteType type) const = 0;
  virtual void writeValue(const Bytes& value, const std::shared_ptr<Characteristic>& characteristic,
                          WriteType type) = 0;
};

class PeripheralDelegate {
 public:
  virtual ~PeripheralDelegate() = default;
  virtual void didDiscoverServices(const std::shared_ptr<Peripheral>& peripheral, const OptionalError& error) = 0;
  virtual void didDiscoverCharacteristics(const std::shared_ptr<Peripheral>& peripheral,
                                          const std::shared_ptr<Service>& service, const OptionalError& error) = 0;
  virtual void didUpdateNotificationState(const std::shared_ptr<Peripheral>& peripheral,
                                          const std::shared_ptr<Characteristic>& characteristic,
                                          const OptionalError& error) = 0;
  virtual void didWriteValue(const std::shared_ptr<Peripheral>& peripheral,
                             const std::shared_ptr<Characteristic>& characteristic, const OptionalError& error) = 0;
  virtual void didUpdateValue(const std::shared_ptr<Peripheral>& peripheral,
                              const std::shared_ptr<Characteristic>& characteristic, const OptionalError& error) = 0;
  virtual void didModifyServices(const std::shared_ptr<Peripheral>& peripheral,
                                 const std::vector<std::shared_ptr<Service>>& invalidated) = 0;
};

class CentralManager;

class CentralManagerDelegate {
 public:
  virtual ~CentralManagerDelegate() = default;
  virtual void didUpdateState(CentralManager& manager) = 0;
  virtual void didDiscover(CentralManager& manager, const std::shared_ptr<Peripheral>& peripheral,
                           const AdvertisementData& advertisement, int rssi) = 0;
  virtual void didConnect(CentralManager& manager, const std::shared_ptr<Peripheral>& peripheral) = 0;
  virtual void didFailToConnect(CentralManager& manager, const std::shared_ptr<Peripheral>& peripheral,
                                const OptionalError& error) = 0;
  virtual void didDisconnect(CentralManager& manager, const std::shared_ptr<Peripheral>& peripheral,
                             const OptionalError& error) = 0;
};

class CentralManager {
 public:
  virtual ~CentralManager() = default;
  virtual ManagerState state() const = 0;
  virtual void setDelegate(std::weak_ptr<CentralManagerDelegate> delegate) = 0;
  virtual bool isScanning() const = 0;
  // With duplicates allowed, every advertisement received is reported.
  virtual void scanForPeripherals(const std::vector<Uuid>& services, ScanOptions options) = 0;
  virtual void stopScan() = 0;
  virtual void connect(const std::shared_ptr<Peripheral>& peripheral) = 0;
  // A disconnect or failure callback always follows.
  virtual void cancelPeripheralConnection(const std::shared_ptr<Peripheral>& peripheral) = 0;
};

// ---- Peripheral role: local GATT objects ------------------------------------------------------

// A characteristic the radio publishes; a plain object the backend reads.
class MutableCharacteristic {
 public:
  MutableCharacteristic(Uuid uuid, std::uint8_t properties, std::uint8_t permissions)
      : uuid_(uuid), properties_(properties), permissions_(permissions) {}
  Uuid uuid() const { return uuid_; }
  std::uint8_t properties() const { return properties_; }
  std::uint8_t permissions() const { return permissions_; }

 private:
  Uuid uuid_;
  std::uint8_t properties_;
  std::uint8_t permissions_;
};

class MutableService {
 public:
  MutableService(Uuid uuid, bool primary) : uuid_(uuid), primary_(primary) {}
  Uuid uuid() const { return uuid_; }
  bool primary() const { return primary_; }
  const std::vector<std::shared_ptr<MutableCharacteristic>>& characteristics() const { return characteristics_; }
  void setCharacteristics(std::vector<std::shared_ptr<MutableCharacteristic>> characteristics) {
    characteristics_ = std::move(characteristics);
  }

 private:
  Uuid uuid_;
  bool primary_;
  std::vector<std::shared_ptr<MutableCharacteristic>> characteristics_;
};

// A remote central connected to the local GATT server.
class Central {
 public:
  virtual ~Central() = default;
  virtual Uuid identifier() const = 0;
  // Largest value one notification to this central can carry.
  virtual std::size_t maximumUpdateValueLength() const = 0;
};

// One write of a remote central. Answering the first request of a batch answers the batch.
struct AttRequest {
  std::shared_ptr<Central> central;
  std::shared_ptr<MutableCharacteristic> characteristic;
  std::size_t offset = 0;
  std::optional<Bytes> value;
};

class PeripheralManager;

class PeripheralManagerDelegate {
 public:
  virtual ~PeripheralManagerDelegate() = default;
  virtual void didUpdateState(PeripheralManager& manager) = 0;
  virtual void didAddService(PeripheralManager& manager, const std::shared_ptr<MutableService>& service,
                             const OptionalError& error) = 0;
  virtual void didSubscribe(PeripheralManager& manager, const std::shared_ptr<Central>& central,
                            const std::shared_ptr<MutableCharacteristic>& characteristic) = 0;
  virtual void didUnsubscribe(PeripheralManager& manager, const std::shared_ptr<Central>& central,
                              const std::shared_ptr<MutableCharacteristic>& characteristic) = 0;
  virtual void didReceiveWriteRequests(PeripheralManager& manager,
                                       const std::vector<std::shared_ptr<AttRequest>>& requests) = 0;
  virtual void isReadyToUpdateSubscribers(PeripheralManager& manager) = 0;
};

class PeripheralManager {
 public:
  virtual ~PeripheralManager() = default;
  virtual ManagerState state() const = 0;
  virtual void setDelegate(std::weak_ptr<PeripheralManagerDelegate> delegate) = 0;
  // didAddService follows.
  virtual void addService(const std::shared_ptr<MutableService>& service) = 0;
  virtual void removeAllServices() = 0;
  virtual void startAdvertising(const AdvertisementData& advertisement) = 0;
  virtual bool isAdvertising() const = 0;
  virtual void stopAdvertising() = 0;
  virtual void respond(const std::shared_ptr<AttRequest>& request, AttResult result) = 0;
  // False when the transmit queue is full; isReadyToUpdateSubscribers follows once it drains.
  virtual bool updateValue(const Bytes& value, const std::shared_ptr<MutableCharacteristic>& characteristic,
                           const std::vector<std::shared_ptr<Central>>& centrals) = 0;
};

// Makes the managers of one radio. Managers start in `unknown` and report their state with a
// didUpdateState callback.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::unique_ptr<CentralManager> makeCentralManager(std::weak_ptr<CentralManagerDelegate> delegate,
                                                             ManagerOptions options) = 0;
  virtual std::unique_ptr<PeripheralManager> makePeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                                                   ManagerOptions options) = 0;
};

}  // namespace nearby::ble
