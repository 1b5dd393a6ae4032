// The stand-in's central role: CBCentralManager and CBPeripheral on a simulated host's central.

#include <map>

#include "standin_internal.hpp"

using nearby::cbstandin::DelegateQueue;
using nearby::cbstandin::Misuses;
namespace ble = nearby::ble;

@interface CBCentralManager ()
- (CBPeripheral*)standInPeripheralFor:(const std::shared_ptr<ble::Peripheral>&)model;
@property (nonatomic, readonly) std::shared_ptr<DelegateQueue> standInQueue;
@end

namespace nearby::cbstandin {
namespace {

// Receives the model's callbacks (on the loop) and hands each to the delegate on its queue.
class CentralModelDelegate final : public ble::CentralManagerDelegate {
 public:
  explicit CentralModelDelegate(CBCentralManager* owner) : owner_(owner) {}

  void didUpdateState(ble::CentralManager&) override {
    deliver(^(CBCentralManager* owner, id<CBCentralManagerDelegate> delegate) {
      [delegate centralManagerDidUpdateState:owner];
    });
  }
  void didDiscover(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                   const ble::AdvertisementData& advertisement, int rssi) override {
    // Made where CoreBluetooth makes them, in the delivery, and autoreleased as its are: only the
    // pool around the delivery frees them.
    std::vector<nearby::Uuid> services = advertisement.serviceUuids;
    deliverFor(peripheral, ^(CBCentralManager* owner, id<CBCentralManagerDelegate> delegate, CBPeripheral* cb) {
      NSMutableArray<CBUUID*>* __autoreleasing uuids = [NSMutableArray array];
      for (const auto& uuid : services) {
        CBUUID* __autoreleasing made = [CBUUID standInUUIDWith:uuid];
        [uuids addObject:made];
      }
      NSDictionary* __autoreleasing data = @{
        CBAdvertisementDataServiceUUIDsKey : uuids,
        CBAdvertisementDataIsConnectable : @YES
      };
      NSNumber* __autoreleasing signal = @(rssi);
      if ([delegate respondsToSelector:@selector(centralManager:didDiscoverPeripheral:advertisementData:RSSI:)]) {
        [delegate centralManager:owner didDiscoverPeripheral:cb advertisementData:data RSSI:signal];
      }
    });
  }
  void didConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral) override {
    deliverFor(peripheral, ^(CBCentralManager* owner, id<CBCentralManagerDelegate> delegate, CBPeripheral* cb) {
      if ([delegate respondsToSelector:@selector(centralManager:didConnectPeripheral:)]) {
        [delegate centralManager:owner didConnectPeripheral:cb];
      }
    });
  }
  void didFailToConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                        const ble::OptionalError& error) override {
    NSError* failure = errorOf(error ? error : ble::Error{"connection failed"}, CBErrorDomain);
    deliverFor(peripheral, ^(CBCentralManager* owner, id<CBCentralManagerDelegate> delegate, CBPeripheral* cb) {
      if ([delegate respondsToSelector:@selector(centralManager:didFailToConnectPeripheral:error:)]) {
        [delegate centralManager:owner didFailToConnectPeripheral:cb error:failure];
      }
    });
  }
  void didDisconnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                     const ble::OptionalError& error) override {
    NSError* failure = errorOf(error, CBErrorDomain);
    deliverFor(peripheral, ^(CBCentralManager* owner, id<CBCentralManagerDelegate> delegate, CBPeripheral* cb) {
      if ([delegate respondsToSelector:@selector(centralManager:didDisconnectPeripheral:error:)]) {
        [delegate centralManager:owner didDisconnectPeripheral:cb error:failure];
      }
    });
  }

 private:
  using Call = void (^)(CBCentralManager*, id<CBCentralManagerDelegate>);
  using PeripheralCall = void (^)(CBCentralManager*, id<CBCentralManagerDelegate>, CBPeripheral*);

  // The delegate is read when the block runs: one that has gone by then receives nothing.
  void deliver(Call call) {
    CBCentralManager* owner = owner_;
    if (!owner) return;
    __weak CBCentralManager* weakOwner = owner;
    owner.standInQueue->deliver(^{
      CBCentralManager* strongOwner = weakOwner;
      if (!strongOwner) return;
      id<CBCentralManagerDelegate> delegate = strongOwner.delegate;
      if (delegate) call(strongOwner, delegate);
    });
  }
  void deliverFor(const std::shared_ptr<ble::Peripheral>& model, PeripheralCall call) {
    CBCentralManager* owner = owner_;
    if (!owner) return;
    CBPeripheral* peripheral = [owner standInPeripheralFor:model];
    deliver(^(CBCentralManager* strongOwner, id<CBCentralManagerDelegate> delegate) {
      call(strongOwner, delegate, peripheral);
    });
  }

  __weak CBCentralManager* owner_;
};

// Receives one peripheral's model callbacks and hands each to the CBPeripheral's delegate.
class PeripheralModelDelegate final : public ble::PeripheralDelegate {
 public:
  explicit PeripheralModelDelegate(CBPeripheral* owner, std::shared_ptr<DelegateQueue> queue)
      : owner_(owner), queue_(std::move(queue)) {}

  void didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                           const ble::OptionalError& error) override {
    NSError* failure = errorOf(error, CBErrorDomain);
    NSArray<CBService*>* services = nil;
    if (auto models = peripheral->services()) {
      NSMutableArray<CBService*>* made = [NSMutableArray array];
      for (const auto& model : *models) [made addObject:serviceFor(model)];
      services = made;
    }
    deliver(^(CBPeripheral* owner, id<CBPeripheralDelegate> delegate) {
      if (services) [owner setStandInServices:services];
      if ([delegate respondsToSelector:@selector(peripheral:didDiscoverServices:)])
        [delegate peripheral:owner didDiscoverServices:failure];
    });
  }
  void didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Service>& service,
                                  const ble::OptionalError& error) override {
    NSError* failure = errorOf(error, CBErrorDomain);
    CBService* cbService = serviceFor(service);
    NSArray<CBCharacteristic*>* characteristics = nil;
    if (auto models = service->characteristics()) {
      NSMutableArray<CBCharacteristic*>* made = [NSMutableArray array];
      for (const auto& model : *models) [made addObject:characteristicFor(model, cbService)];
      characteristics = made;
    }
    deliver(^(CBPeripheral* owner, id<CBPeripheralDelegate> delegate) {
      if (characteristics) cbService.characteristics = characteristics;
      if ([delegate respondsToSelector:@selector(peripheral:didDiscoverCharacteristicsForService:error:)]) {
        [delegate peripheral:owner didDiscoverCharacteristicsForService:cbService error:failure];
      }
    });
  }
  void didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>&,
                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                  const ble::OptionalError& error) override {
    NSError* failure = errorOf(error, CBATTErrorDomain);
    CBCharacteristic* cb = characteristicFor(characteristic, nil);
    BOOL notifying = characteristic->isNotifying();
    deliver(^(CBPeripheral* owner, id<CBPeripheralDelegate> delegate) {
      cb.isNotifying = notifying;
      if ([delegate respondsToSelector:@selector(peripheral:didUpdateNotificationStateForCharacteristic:error:)]) {
        [delegate peripheral:owner didUpdateNotificationStateForCharacteristic:cb error:failure];
      }
    });
  }
  void didWriteValue(const std::shared_ptr<ble::Peripheral>&,
                     const std::shared_ptr<ble::Characteristic>& characteristic,
                     const ble::OptionalError& error) override {
    NSError* failure = errorOf(error, CBATTErrorDomain);
    CBCharacteristic* cb = characteristicFor(characteristic, nil);
    deliver(^(CBPeripheral* owner, id<CBPeripheralDelegate> delegate) {
      if ([delegate respondsToSelector:@selector(peripheral:didWriteValueForCharacteristic:error:)]) {
        [delegate peripheral:owner didWriteValueForCharacteristic:cb error:failure];
      }
    });
  }
  void didUpdateValue(const std::shared_ptr<ble::Peripheral>&,
                      const std::shared_ptr<ble::Characteristic>& characteristic,
                      const ble::OptionalError& error) override {
    NSError* failure = errorOf(error, CBATTErrorDomain);
    CBCharacteristic* cb = characteristicFor(characteristic, nil);
    auto value = characteristic->value();
    NSData* data = value ? nearby::cbstandin::dataOf(*value) : nil;
    deliver(^(CBPeripheral* owner, id<CBPeripheralDelegate> delegate) {
      // As CoreBluetooth does: the characteristic holds the latest value when the delegate runs.
      if (data) cb.value = data;
      if ([delegate respondsToSelector:@selector(peripheral:didUpdateValueForCharacteristic:error:)]) {
        [delegate peripheral:owner didUpdateValueForCharacteristic:cb error:failure];
      }
    });
  }
  void didModifyServices(const std::shared_ptr<ble::Peripheral>&,
                         const std::vector<std::shared_ptr<ble::Service>>& invalidated) override {
    NSMutableArray<CBService*>* services = [NSMutableArray array];
    for (const auto& model : invalidated) [services addObject:serviceFor(model)];
    deliver(^(CBPeripheral* owner, id<CBPeripheralDelegate> delegate) {
      if ([delegate respondsToSelector:@selector(peripheral:didModifyServices:)])
        [delegate peripheral:owner didModifyServices:services];
    });
  }

  // One CBService and CBCharacteristic per model object, so a new connection's objects are new.
  CBService* serviceFor(const std::shared_ptr<ble::Service>& model) {
    auto& slot = services_[model.get()];
    if (!slot.object) slot = {model, [[CBService alloc] initWithModel:model peripheral:owner_]};
    return slot.object;
  }
  CBCharacteristic* characteristicFor(const std::shared_ptr<ble::Characteristic>& model, CBService* service) {
    auto& slot = characteristics_[model.get()];
    if (!slot.object) {
      if (!service) {
        auto parent = model->service();
        service = parent ? serviceFor(parent) : nil;
      }
      slot = {model, [[CBCharacteristic alloc] initWithModel:model service:service]};
    }
    return slot.object;
  }

 private:
  using Call = void (^)(CBPeripheral*, id<CBPeripheralDelegate>);
  template <class Model, class Object>
  struct Slot {
    std::shared_ptr<Model> model;  // keeps the key's address from being reused
    Object object;
  };

  void deliver(Call call) {
    __weak CBPeripheral* weakOwner = owner_;
    queue_->deliver(^{
      CBPeripheral* owner = weakOwner;
      if (!owner) return;
      id<CBPeripheralDelegate> delegate = owner.delegate;
      if (delegate) call(owner, delegate);
    });
  }

  __weak CBPeripheral* owner_;
  std::shared_ptr<DelegateQueue> queue_;
  std::map<const ble::Service*, Slot<ble::Service, CBService*>> services_;
  std::map<const ble::Characteristic*, Slot<ble::Characteristic, CBCharacteristic*>> characteristics_;
};

}  // namespace
}  // namespace nearby::cbstandin

using nearby::cbstandin::CentralModelDelegate;
using nearby::cbstandin::PeripheralModelDelegate;

// ---- CBManager ------------------------------------------------------------------------------------

@implementation CBManager

- (instancetype)initStandIn {
  return [super init];
}

- (instancetype)init {
  return [self initStandIn];
}

- (CBManagerState)state {
  return CBManagerStateUnknown;
}

+ (CBManagerAuthorization)authorization {
  return CBManagerAuthorizationAllowedAlways;
}

@end

// ---- CBCentralManager -----------------------------------------------------------------------------

@implementation CBCentralManager {
  std::shared_ptr<DelegateQueue> _queue;
  std::shared_ptr<Misuses> _misuses;
  std::shared_ptr<CentralModelDelegate> _modelDelegate;
  std::unique_ptr<ble::CentralManager> _model;
  std::map<const ble::Peripheral*, CBPeripheral*> _peripherals;
  std::map<const ble::Peripheral*, std::shared_ptr<ble::Peripheral>> _keepKeys;
}

@synthesize delegate = _delegate;

- (instancetype)init {
  return [self initWithDelegate:nil queue:nil options:nil];
}

- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate queue:(dispatch_queue_t)queue {
  return [self initWithDelegate:delegate queue:queue options:nil];
}

- (instancetype)initWithDelegate:(id<CBCentralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary<NSString*, id>*)options {
  if (!(self = [super initStandIn])) return nil;
  _delegate = delegate;
  auto start = nearby::cbstandin::startManager(@"CBCentralManager", queue, options,
                                               CBCentralManagerOptionShowPowerAlertKey);
  _queue = start.queue;
  _misuses = start.host.misuses;
  _modelDelegate = std::make_shared<CentralModelDelegate>(self);
  _model = start.host.model.makeCentralManager(_modelDelegate, start.options);
  return self;
}

- (void)dealloc {
  // CoreBluetooth ends what a released manager was doing.
  if (_model && _model->isScanning()) _model->stopScan();
}

- (std::shared_ptr<DelegateQueue>)standInQueue {
  return _queue;
}

- (void)checkQueue:(const char*)call {
  if (!_queue->isCurrent()) {
    nearby::cbstandin::reportMisuse(_misuses, [NSString stringWithFormat:@"CBCentralManager %s off its queue", call]);
  }
}

- (CBPeripheral*)standInPeripheralFor:(const std::shared_ptr<ble::Peripheral>&)model {
  __strong CBPeripheral*& slot = _peripherals[model.get()];
  if (!slot) {
    slot = [[CBPeripheral alloc] initWithModel:model queue:_queue misuses:_misuses];
    _keepKeys[model.get()] = model;
  }
  return slot;
}

// CoreBluetooth's state moves before the delegate hears of it.
- (CBManagerState)state {
  return static_cast<CBManagerState>(_model->state());
}

- (BOOL)isScanning {
  return _model->isScanning();
}

- (void)scanForPeripheralsWithServices:(NSArray<CBUUID*>*)serviceUUIDs options:(NSDictionary<NSString*, id>*)options {
  [self checkQueue:"scanForPeripheralsWithServices:options:"];
  if (self.state != CBManagerStatePoweredOn) {
    nearby::cbstandin::reportMisuse(_misuses, @"scan while the central manager is not powered on");
    return;
  }
  std::vector<nearby::Uuid> services;
  for (CBUUID* uuid in serviceUUIDs) services.push_back(uuid.standInUuid);
  _model->scanForPeripherals(
      services, ble::ScanOptions{[options[CBCentralManagerScanOptionAllowDuplicatesKey] boolValue] == YES});
}

- (void)stopScan {
  [self checkQueue:"stopScan"];
  _model->stopScan();
}

- (void)connectPeripheral:(CBPeripheral*)peripheral options:(NSDictionary<NSString*, id>*)options {
  (void)options;
  [self checkQueue:"connectPeripheral:options:"];
  if (self.state != CBManagerStatePoweredOn) {
    nearby::cbstandin::reportMisuse(_misuses, @"connect while the central manager is not powered on");
    return;
  }
  _model->connect(peripheral.model);
}

- (void)cancelPeripheralConnection:(CBPeripheral*)peripheral {
  [self checkQueue:"cancelPeripheralConnection:"];
  _model->cancelPeripheralConnection(peripheral.model);
}

@end

// ---- CBPeripheral ---------------------------------------------------------------------------------

@implementation CBPeripheral {
  std::shared_ptr<ble::Peripheral> _model;
  std::shared_ptr<DelegateQueue> _queue;
  std::shared_ptr<Misuses> _misuses;
  std::shared_ptr<PeripheralModelDelegate> _modelDelegate;
  NSArray<CBService*>* _services;
}

@synthesize delegate = _delegate;

- (instancetype)initWithModel:(std::shared_ptr<ble::Peripheral>)model
                        queue:(std::shared_ptr<DelegateQueue>)queue
                      misuses:(std::shared_ptr<Misuses>)misuses {
  nearby::Uuid::Bytes bytes = model->identifier().bytes();
  if (!(self = [super initWithIdentifier:[[NSUUID alloc] initWithUUIDBytes:bytes.data()]])) return nil;
  _model = std::move(model);
  _queue = std::move(queue);
  _misuses = std::move(misuses);
  _modelDelegate = std::make_shared<PeripheralModelDelegate>(self, _queue);
  _model->setDelegate(_modelDelegate);
  return self;
}

- (std::shared_ptr<ble::Peripheral>)model {
  return _model;
}

- (void)checkQueue:(const char*)call {
  if (!_queue->isCurrent()) {
    nearby::cbstandin::reportMisuse(_misuses, [NSString stringWithFormat:@"CBPeripheral %s off its queue", call]);
  }
}

- (NSString*)name {
  return nil;
}

- (CBPeripheralState)state {
  return static_cast<CBPeripheralState>(_model->state());
}

- (NSArray<CBService*>*)services {
  return _services;
}

- (void)setStandInServices:(NSArray<CBService*>*)services {
  _services = services;
}

- (BOOL)canSendWriteWithoutResponse {
  return YES;
}

- (void)discoverServices:(NSArray<CBUUID*>*)serviceUUIDs {
  [self checkQueue:"discoverServices:"];
  std::vector<nearby::Uuid> services;
  for (CBUUID* uuid in serviceUUIDs) services.push_back(uuid.standInUuid);
  _model->discoverServices(services);
}

- (void)discoverCharacteristics:(NSArray<CBUUID*>*)characteristicUUIDs forService:(CBService*)service {
  [self checkQueue:"discoverCharacteristics:forService:"];
  std::vector<nearby::Uuid> characteristics;
  for (CBUUID* uuid in characteristicUUIDs) characteristics.push_back(uuid.standInUuid);
  if (!service.model) {
    nearby::cbstandin::reportMisuse(_misuses,
                                    @"characteristics discovered for a service this peripheral never reported");
    return;
  }
  _model->discoverCharacteristics(characteristics, service.model);
}

- (NSUInteger)maximumWriteValueLengthForType:(CBCharacteristicWriteType)type {
  return _model->maximumWriteValueLength(type == CBCharacteristicWriteWithResponse ? ble::WriteType::withResponse
                                                                                   : ble::WriteType::withoutResponse);
}

- (void)writeValue:(NSData*)data
    forCharacteristic:(CBCharacteristic*)characteristic
                 type:(CBCharacteristicWriteType)type {
  [self checkQueue:"writeValue:forCharacteristic:type:"];
  auto writeType = type == CBCharacteristicWriteWithResponse ? ble::WriteType::withResponse
                                                             : ble::WriteType::withoutResponse;
  if (data.length > [self maximumWriteValueLengthForType:type]) {
    nearby::cbstandin::reportMisuse(_misuses, @"a write longer than maximumWriteValueLengthForType:");
  }
  _model->writeValue(nearby::cbstandin::bytesOf(data), characteristic.model, writeType);
}

- (void)setNotifyValue:(BOOL)enabled forCharacteristic:(CBCharacteristic*)characteristic {
  [self checkQueue:"setNotifyValue:forCharacteristic:"];
  _model->setNotifyValue(enabled, characteristic.model);
}

@end
