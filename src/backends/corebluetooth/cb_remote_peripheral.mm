#include "backends/corebluetooth/cb_remote_peripheral.hpp"

#include <string>

#include "backends/corebluetooth/cb_bookkeeping.hpp"
#include "backends/corebluetooth/cb_conversions.hpp"
#include "backends/shared/delegate_delivery.hpp"

using nearby::corebluetooth::CbPeripheral;

// Receives one CBPeripheral's delegate calls; the peripheral holds it weakly, it reaches its
// wrapper only while that lives.
@interface NHPeripheralBridge : NSObject <CBPeripheralDelegate>
- (instancetype)initWithOwner:(nearby::WeakRef<CbPeripheral>)owner;
@end

@implementation NHPeripheralBridge {
  nearby::WeakRef<CbPeripheral> _owner;
}

- (instancetype)initWithOwner:(nearby::WeakRef<CbPeripheral>)owner {
  if ((self = [super init])) _owner = std::move(owner);
  return self;
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
  (void)peripheral;
  // Whatever the call autoreleases is freed when it returns: nothing else drains a pool here.
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->servicesDiscovered(error);
  }
}

- (void)peripheral:(CBPeripheral*)peripheral
    didDiscoverCharacteristicsForService:(CBService*)service
                                   error:(NSError*)error {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->characteristicsDiscovered(service, error);
  }
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->notificationStateUpdated(characteristic, error);
  }
}

- (void)peripheral:(CBPeripheral*)peripheral
    didWriteValueForCharacteristic:(CBCharacteristic*)characteristic
                             error:(NSError*)error {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->valueWritten(characteristic, error);
  }
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->valueUpdated(characteristic, error);
  }
}

- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray<CBService*>*)invalidatedServices {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->servicesModified(invalidatedServices);
  }
}

@end

namespace nearby::corebluetooth {

// ---- Characteristics and services -------------------------------------------------------------

CbCharacteristic::CbCharacteristic(CBCharacteristic* characteristic, std::weak_ptr<CbService> service)
    : characteristic_(characteristic),
      service_(std::move(service)),
      uuid_(uuidOf(characteristic.UUID)),
      properties_(propertiesFromRaw(static_cast<unsigned long>(characteristic.properties))) {}

std::shared_ptr<ble::Service> CbCharacteristic::service() const { return service_.lock(); }

CbService::CbService(CBService* service) : service_(service), uuid_(uuidOf(service.UUID)) {}

std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> CbService::characteristics() const {
  if (!characteristics_) return std::nullopt;
  return std::vector<std::shared_ptr<ble::Characteristic>>(characteristics_->begin(), characteristics_->end());
}

// ---- CbPeripheral -----------------------------------------------------------------------------

CbPeripheral::CbPeripheral(MainLoop& loop, CBPeripheral* peripheral, WeakRef<CbCentralManager> manager)
    : loop_(loop), peripheral_(peripheral), manager_(std::move(manager)), identifier_(uuidOf(peripheral.identifier)) {
  bridge_ = [[NHPeripheralBridge alloc] initWithOwner:anchor_.ref()];
  peripheral_.delegate = bridge_;
}

CbPeripheral::~CbPeripheral() {
  anchor_.release();
  if (peripheral_.delegate == bridge_) peripheral_.delegate = nil;
}

bool CbPeripheral::reachable() const { return manager_.get() != nullptr; }

ble::PeripheralState CbPeripheral::state() const {
  return peripheralStateFromRaw(static_cast<long>(peripheral_.state));
}

void CbPeripheral::discoverServices(const std::vector<Uuid>& services) {
  if (reachable()) [peripheral_ discoverServices:cbUuids(services)];
}

std::optional<std::vector<std::shared_ptr<ble::Service>>> CbPeripheral::services() const {
  if (!services_) return std::nullopt;
  return std::vector<std::shared_ptr<ble::Service>>(services_->begin(), services_->end());
}

void CbPeripheral::discoverCharacteristics(const std::vector<Uuid>& characteristics,
                                           const std::shared_ptr<ble::Service>& service) {
  auto* ours = dynamic_cast<CbService*>(service.get());
  if (ours && reachable()) [peripheral_ discoverCharacteristics:cbUuids(characteristics) forService:ours->object()];
}

void CbPeripheral::setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) {
  auto* ours = dynamic_cast<CbCharacteristic*>(characteristic.get());
  if (ours && reachable()) [peripheral_ setNotifyValue:enabled forCharacteristic:ours->object()];
}

std::size_t CbPeripheral::maximumWriteValueLength(ble::WriteType type) const {
  return [peripheral_ maximumWriteValueLengthForType:static_cast<CBCharacteristicWriteType>(writeTypeRaw(type))];
}

void CbPeripheral::writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& characteristic,
                              ble::WriteType type) {
  auto* ours = dynamic_cast<CbCharacteristic*>(characteristic.get());
  if (!ours || !reachable()) return;
  [peripheral_ writeValue:dataOf(value)
        forCharacteristic:ours->object()
                     type:static_cast<CBCharacteristicWriteType>(writeTypeRaw(type))];
}

std::shared_ptr<CbService> CbPeripheral::wrap(CBService* service) {
  return serviceTable_.findOrMake((__bridge const void*)service, [&] { return std::make_shared<CbService>(service); });
}

std::shared_ptr<CbCharacteristic> CbPeripheral::wrap(CBCharacteristic* characteristic) {
  return characteristicTable_.findOrMake((__bridge const void*)characteristic, [&] {
    CBService* service = characteristic.service;
    return std::make_shared<CbCharacteristic>(characteristic, service ? wrap(service) : nullptr);
  });
}

std::vector<std::shared_ptr<CbService>> CbPeripheral::wrapAll(NSArray<CBService*>* services) {
  std::vector<std::shared_ptr<CbService>> result;
  for (CBService* service in services) result.push_back(wrap(service));
  return result;
}

template <class Call>
void CbPeripheral::post(Call call) {
  if (!reachable()) return;
  backend::postToDelegate(
      loop_, backend::whileAlive(weak_from_this()), [](const CbPeripheral& self) { return self.delegate_; },
      [call = std::move(call)](ble::PeripheralDelegate& delegate, const std::shared_ptr<CbPeripheral>& self) {
        call(delegate, *self, self);
      });
}

void CbPeripheral::servicesDiscovered(NSError* error) {
  NSArray<CBService*>* reported = peripheral_.services;
  std::optional<std::vector<std::shared_ptr<CbService>>> services;
  if (reported) services = wrapAll(reported);
  post(
      [services = std::move(services), error = errorOf(error)](auto& delegate, CbPeripheral& self, const auto& shared) {
        if (services) self.services_ = services;
        delegate.didDiscoverServices(shared, error);
      });
}

void CbPeripheral::characteristicsDiscovered(CBService* service, NSError* error) {
  auto wrapper = wrap(service);
  std::optional<std::vector<std::shared_ptr<CbCharacteristic>>> characteristics;
  if (NSArray<CBCharacteristic*>* reported = service.characteristics) {
    characteristics.emplace();
    for (CBCharacteristic* characteristic in reported) characteristics->push_back(wrap(characteristic));
  }
  post([wrapper, characteristics = std::move(characteristics), error = errorOf(error)](auto& delegate, CbPeripheral&,
                                                                                       const auto& shared) {
    if (characteristics) wrapper->setCharacteristics(*characteristics);
    delegate.didDiscoverCharacteristics(shared, wrapper, error);
  });
}

void CbPeripheral::notificationStateUpdated(CBCharacteristic* characteristic, NSError* error) {
  auto wrapper = wrap(characteristic);
  bool notifying = characteristic.isNotifying;
  post([wrapper, notifying, error = errorOf(error)](auto& delegate, CbPeripheral&, const auto& shared) {
    wrapper->setNotifying(notifying);
    delegate.didUpdateNotificationState(shared, wrapper, error);
  });
}

void CbPeripheral::valueWritten(CBCharacteristic* characteristic, NSError* error) {
  auto wrapper = wrap(characteristic);
  post([wrapper, error = errorOf(error)](auto& delegate, CbPeripheral&, const auto& shared) {
    delegate.didWriteValue(shared, wrapper, error);
  });
}

void CbPeripheral::valueUpdated(CBCharacteristic* characteristic, NSError* error) {
  // CoreBluetooth replaces the value with each notification: copy it now, so that a notification
  // queued behind this one cannot change what this delivery shows.
  auto wrapper = wrap(characteristic);
  std::optional<Bytes> value;
  if (NSData* data = characteristic.value) value = bytesOf(data);
  post([wrapper, value = std::move(value), error = errorOf(error)](auto& delegate, CbPeripheral&, const auto& shared) {
    if (value) wrapper->setValue(value);
    delegate.didUpdateValue(shared, wrapper, error);
  });
}

void CbPeripheral::servicesModified(NSArray<CBService*>* invalidated) {
  auto services = wrapAll(invalidated);
  post([services = std::move(services)](auto& delegate, CbPeripheral& self, const auto& shared) {
    if (self.services_) {
      std::erase_if(*self.services_, [&](const auto& kept) {
        return std::find(services.begin(), services.end(), kept) != services.end();
      });
    }
    delegate.didModifyServices(shared, std::vector<std::shared_ptr<ble::Service>>(services.begin(), services.end()));
  });
}

}  // namespace nearby::corebluetooth
