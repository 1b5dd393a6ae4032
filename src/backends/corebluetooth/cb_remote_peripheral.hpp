#pragma once

// Objective-C++ only: the wrappers of a remote peripheral our central uses, with its services and
// characteristics.

#import <CoreBluetooth/CoreBluetooth.h>

#include <memory>
#include <optional>
#include <vector>

#include "backends/shared/identity_table.hpp"
#include "common/anchor.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::corebluetooth {

class CbPeripheral;
class CbService;

class CbCharacteristic final : public ble::Characteristic {
 public:
  CbCharacteristic(CBCharacteristic* characteristic, std::weak_ptr<CbService> service);

  Uuid uuid() const override { return uuid_; }
  std::uint8_t properties() const override { return properties_; }
  bool isNotifying() const override { return notifying_; }
  std::optional<Bytes> value() const override { return value_; }
  std::shared_ptr<ble::Service> service() const override;

  CBCharacteristic* object() const { return characteristic_; }
  // What the radio reads, set when the callback that reports it is delivered.
  void setValue(std::optional<Bytes> value) { value_ = std::move(value); }
  void setNotifying(bool notifying) { notifying_ = notifying; }

 private:
  CBCharacteristic* characteristic_;
  std::weak_ptr<CbService> service_;
  Uuid uuid_;
  std::uint8_t properties_;
  bool notifying_ = false;
  std::optional<Bytes> value_;
};

class CbService final : public ble::Service {
 public:
  explicit CbService(CBService* service);

  Uuid uuid() const override { return uuid_; }
  std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics() const override;

  CBService* object() const { return service_; }
  void setCharacteristics(std::vector<std::shared_ptr<CbCharacteristic>> characteristics) {
    characteristics_ = std::move(characteristics);
  }

 private:
  CBService* service_;
  Uuid uuid_;
  std::optional<std::vector<std::shared_ptr<CbCharacteristic>>> characteristics_;
};

// The central manager that hands the peripherals out (cb_central_manager.mm).
class CbCentralManager;

// A CBPeripheral. Its services and characteristics are mapped when CoreBluetooth reports them and
// become what the radio sees when that report is delivered.
class CbPeripheral final : public ble::Peripheral, public std::enable_shared_from_this<CbPeripheral> {
 public:
  CbPeripheral(MainLoop& loop, CBPeripheral* peripheral, WeakRef<CbCentralManager> manager);
  ~CbPeripheral() override;

  Uuid identifier() const override { return identifier_; }
  ble::PeripheralState state() const override;
  void setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) override { delegate_ = std::move(delegate); }
  void discoverServices(const std::vector<Uuid>& services) override;
  std::optional<std::vector<std::shared_ptr<ble::Service>>> services() const override;
  void discoverCharacteristics(const std::vector<Uuid>& characteristics,
                               const std::shared_ptr<ble::Service>& service) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) override;
  std::size_t maximumWriteValueLength(ble::WriteType type) const override;
  void writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& characteristic,
                  ble::WriteType type) override;

  CBPeripheral* object() const { return peripheral_; }

  // From CoreBluetooth, on the main queue.
  void servicesDiscovered(NSError* error);
  void characteristicsDiscovered(CBService* service, NSError* error);
  void notificationStateUpdated(CBCharacteristic* characteristic, NSError* error);
  void valueWritten(CBCharacteristic* characteristic, NSError* error);
  void valueUpdated(CBCharacteristic* characteristic, NSError* error);
  void servicesModified(NSArray<CBService*>* invalidated);

 private:
  bool reachable() const;
  std::shared_ptr<CbService> wrap(CBService* service);
  std::shared_ptr<CbCharacteristic> wrap(CBCharacteristic* characteristic);
  std::vector<std::shared_ptr<CbService>> wrapAll(NSArray<CBService*>* services);
  template <class Call>
  void post(Call call);

  MainLoop& loop_;
  CBPeripheral* peripheral_;
  id<CBPeripheralDelegate> bridge_;
  WeakRef<CbCentralManager> manager_;
  std::weak_ptr<ble::PeripheralDelegate> delegate_;
  Uuid identifier_;
  std::optional<std::vector<std::shared_ptr<CbService>>> services_;
  backend::IdentityTable<const void*, CbService> serviceTable_;
  backend::IdentityTable<const void*, CbCharacteristic> characteristicTable_;
  Anchor<CbPeripheral> anchor_{*this};
};

}  // namespace nearby::corebluetooth
