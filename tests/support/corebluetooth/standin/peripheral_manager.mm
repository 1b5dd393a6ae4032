// The stand-in's peripheral role: CBPeripheralManager on a simulated host's peripheral.

#include <algorithm>
#include <map>
#include <vector>

#include "standin_internal.hpp"

using nearby::cbstandin::DelegateQueue;
using nearby::cbstandin::Misuses;
namespace ble = nearby::ble;

@interface CBPeripheralManager ()
@property (nonatomic, readonly) std::shared_ptr<DelegateQueue> standInQueue;
- (CBCentral*)standInCentralFor:(const std::shared_ptr<ble::Central>&)model;
- (CBMutableCharacteristic*)standInCharacteristicFor:(const std::shared_ptr<ble::MutableCharacteristic>&)model;
- (CBMutableService*)standInServiceFor:(const std::shared_ptr<ble::MutableService>&)model;
- (void)standInRestoreServices;
- (BOOL)standInTakeRestored:(const std::shared_ptr<ble::MutableService>&)model;
@end

namespace nearby::cbstandin {
namespace {

class PeripheralManagerModelDelegate final : public ble::PeripheralManagerDelegate {
 public:
  explicit PeripheralManagerModelDelegate(CBPeripheralManager* owner) : owner_(owner) {}

  void didUpdateState(ble::PeripheralManager&) override {
    // The service database outlives a power cycle: the host lost it, the manager puts it back
    // before its delegate hears of the power.
    if (CBPeripheralManager* owner = owner_) [owner standInRestoreServices];
    deliver(^(CBPeripheralManager* owner, id<CBPeripheralManagerDelegate> delegate) {
      [delegate peripheralManagerDidUpdateState:owner];
    });
  }
  void didAddService(ble::PeripheralManager&, const std::shared_ptr<ble::MutableService>& service,
                     const ble::OptionalError& error) override {
    CBPeripheralManager* owner = owner_;
    if (!owner) return;
    // A service put back after a power cycle was confirmed when it was first added.
    if ([owner standInTakeRestored:service]) return;
    CBMutableService* cb = [owner standInServiceFor:service];
    NSError* failure = errorOf(error, CBErrorDomain);
    deliver(^(CBPeripheralManager* strongOwner, id<CBPeripheralManagerDelegate> delegate) {
      if (cb && [delegate respondsToSelector:@selector(peripheralManager:didAddService:error:)]) {
        [delegate peripheralManager:strongOwner didAddService:cb error:failure];
      }
    });
  }
  void didSubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                    const std::shared_ptr<ble::MutableCharacteristic>& characteristic) override {
    subscription(central, characteristic, true);
  }
  void didUnsubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                      const std::shared_ptr<ble::MutableCharacteristic>& characteristic) override {
    subscription(central, characteristic, false);
  }
  void didReceiveWriteRequests(ble::PeripheralManager&,
                               const std::vector<std::shared_ptr<ble::AttRequest>>& requests) override {
    CBPeripheralManager* owner = owner_;
    if (!owner || requests.empty()) return;
    auto batch = std::make_shared<int>(0);
    NSMutableArray<CBATTRequest*>* made = [NSMutableArray array];
    for (const auto& request : requests) {
      [made addObject:[[CBATTRequest alloc] initWithModel:request
                                                  central:[owner standInCentralFor:request->central]
                                           characteristic:[owner standInCharacteristicFor:request->characteristic]
                                                    batch:batch
                                                    first:made.count == 0]];
    }
    deliver(^(CBPeripheralManager* strongOwner, id<CBPeripheralManagerDelegate> delegate) {
      if ([delegate respondsToSelector:@selector(peripheralManager:didReceiveWriteRequests:)]) {
        [delegate peripheralManager:strongOwner didReceiveWriteRequests:made];
      }
    });
  }
  void isReadyToUpdateSubscribers(ble::PeripheralManager&) override {
    deliver(^(CBPeripheralManager* owner, id<CBPeripheralManagerDelegate> delegate) {
      if ([delegate respondsToSelector:@selector(peripheralManagerIsReadyToUpdateSubscribers:)]) {
        [delegate peripheralManagerIsReadyToUpdateSubscribers:owner];
      }
    });
  }

 private:
  using Call = void (^)(CBPeripheralManager*, id<CBPeripheralManagerDelegate>);

  void subscription(const std::shared_ptr<ble::Central>& central,
                    const std::shared_ptr<ble::MutableCharacteristic>& characteristic, bool subscribing) {
    CBPeripheralManager* owner = owner_;
    if (!owner) return;
    CBCentral* cbCentral = [owner standInCentralFor:central];
    CBMutableCharacteristic* cb = [owner standInCharacteristicFor:characteristic];
    if (!cb) return;
    deliver(^(CBPeripheralManager* strongOwner, id<CBPeripheralManagerDelegate> delegate) {
      NSMutableArray<CBCentral*>* subscribed = cb.subscribedCentrals ? [cb.subscribedCentrals mutableCopy]
                                                                     : [NSMutableArray array];
      if (subscribing) {
        if (![subscribed containsObject:cbCentral]) [subscribed addObject:cbCentral];
        cb.subscribedCentrals = subscribed;
        if ([delegate respondsToSelector:@selector(peripheralManager:central:didSubscribeToCharacteristic:)]) {
          [delegate peripheralManager:strongOwner central:cbCentral didSubscribeToCharacteristic:cb];
        }
      } else {
        [subscribed removeObject:cbCentral];
        cb.subscribedCentrals = subscribed;
        if ([delegate respondsToSelector:@selector(peripheralManager:central:didUnsubscribeFromCharacteristic:)]) {
          [delegate peripheralManager:strongOwner central:cbCentral didUnsubscribeFromCharacteristic:cb];
        }
      }
    });
  }

  void deliver(Call call) {
    CBPeripheralManager* owner = owner_;
    if (!owner) return;
    __weak CBPeripheralManager* weakOwner = owner;
    owner.standInQueue->deliver(^{
      CBPeripheralManager* strongOwner = weakOwner;
      if (!strongOwner) return;
      id<CBPeripheralManagerDelegate> delegate = strongOwner.delegate;
      if (delegate) call(strongOwner, delegate);
    });
  }

  __weak CBPeripheralManager* owner_;
};

}  // namespace
}  // namespace nearby::cbstandin

using nearby::cbstandin::PeripheralManagerModelDelegate;

@implementation CBPeripheralManager {
  std::shared_ptr<DelegateQueue> _queue;
  std::shared_ptr<Misuses> _misuses;
  std::shared_ptr<PeripheralManagerModelDelegate> _modelDelegate;
  std::unique_ptr<ble::PeripheralManager> _model;
  std::vector<CBMutableService*> _services;
  std::vector<std::shared_ptr<ble::MutableService>> _restoring;
  BOOL _lostDatabase;
  std::map<const ble::Central*, CBCentral*> _centrals;
  std::map<const ble::Central*, std::shared_ptr<ble::Central>> _keepKeys;
}

@synthesize delegate = _delegate;

- (instancetype)init {
  return [self initWithDelegate:nil queue:nil options:nil];
}

- (instancetype)initWithDelegate:(id<CBPeripheralManagerDelegate>)delegate queue:(dispatch_queue_t)queue {
  return [self initWithDelegate:delegate queue:queue options:nil];
}

- (instancetype)initWithDelegate:(id<CBPeripheralManagerDelegate>)delegate
                           queue:(dispatch_queue_t)queue
                         options:(NSDictionary<NSString*, id>*)options {
  if (!(self = [super initStandIn])) return nil;
  _delegate = delegate;
  auto start = nearby::cbstandin::startManager(@"CBPeripheralManager", queue, options,
                                               CBPeripheralManagerOptionShowPowerAlertKey);
  _queue = start.queue;
  _misuses = start.host.misuses;
  _modelDelegate = std::make_shared<PeripheralManagerModelDelegate>(self);
  _model = start.host.model.makePeripheralManager(_modelDelegate, start.options);
  return self;
}

- (std::shared_ptr<DelegateQueue>)standInQueue {
  return _queue;
}

- (void)checkQueue:(const char*)call {
  if (!_queue->isCurrent()) {
    nearby::cbstandin::reportMisuse(_misuses,
                                    [NSString stringWithFormat:@"CBPeripheralManager %s off its queue", call]);
  }
}

// CoreBluetooth ignores these calls unless powered on (and logs an API misuse).
- (BOOL)checkPower:(const char*)call {
  if (_model->state() == ble::ManagerState::poweredOn) return YES;
  nearby::cbstandin::reportMisuse(_misuses,
                                  [NSString stringWithFormat:@"CBPeripheralManager %s while not powered on", call]);
  return NO;
}

- (void)standInRestoreServices {
  if (_model->state() != ble::ManagerState::poweredOn) {
    // The host's database went with the power; this manager's list stays.
    _lostDatabase = !_services.empty();
    return;
  }
  if (!_lostDatabase) return;
  _lostDatabase = NO;
  for (CBMutableService* service : _services) {
    _restoring.push_back(service.standInModel);
    _model->addService(service.standInModel);
  }
}

- (BOOL)standInTakeRestored:(const std::shared_ptr<ble::MutableService>&)model {
  auto found = std::find(_restoring.begin(), _restoring.end(), model);
  if (found == _restoring.end()) return NO;
  _restoring.erase(found);
  return YES;
}

- (CBCentral*)standInCentralFor:(const std::shared_ptr<ble::Central>&)model {
  if (!model) return nil;
  __strong CBCentral*& slot = _centrals[model.get()];
  if (!slot) {
    slot = [[CBCentral alloc] initWithModel:model];
    _keepKeys[model.get()] = model;
  }
  return slot;
}

- (CBMutableCharacteristic*)standInCharacteristicFor:(const std::shared_ptr<ble::MutableCharacteristic>&)model {
  for (CBMutableService* service : _services) {
    for (CBCharacteristic* characteristic in service.characteristics) {
      auto* mutableCharacteristic = (CBMutableCharacteristic*)characteristic;
      if (mutableCharacteristic.standInModel == model) return mutableCharacteristic;
    }
  }
  return nil;
}

- (CBMutableService*)standInServiceFor:(const std::shared_ptr<ble::MutableService>&)model {
  for (CBMutableService* service : _services) {
    if (service.standInModel == model) return service;
  }
  return nil;
}

// CoreBluetooth's state moves before the delegate hears of it.
- (CBManagerState)state {
  return static_cast<CBManagerState>(_model->state());
}

- (BOOL)isAdvertising {
  return _model->isAdvertising();
}

- (void)startAdvertising:(NSDictionary<NSString*, id>*)advertisementData {
  [self checkQueue:"startAdvertising:"];
  if (![self checkPower:"startAdvertising:"]) return;
  ble::AdvertisementData data;
  for (NSString* key in advertisementData) {
    // A peripheral manager advertises a local name and service UUIDs only; the helper wants no name.
    if (![key isEqualToString:CBAdvertisementDataServiceUUIDsKey]) {
      nearby::cbstandin::reportMisuse(_misuses, [NSString stringWithFormat:@"advertising with %@", key]);
    }
  }
  for (CBUUID* uuid in advertisementData[CBAdvertisementDataServiceUUIDsKey])
    data.serviceUuids.push_back(uuid.standInUuid);
  _model->startAdvertising(data);
}

- (void)stopAdvertising {
  [self checkQueue:"stopAdvertising"];
  if (![self checkPower:"stopAdvertising"]) return;
  _model->stopAdvertising();
}

- (void)addService:(CBMutableService*)service {
  [self checkQueue:"addService:"];
  if (![self checkPower:"addService:"]) return;
  std::vector<std::shared_ptr<ble::MutableCharacteristic>> characteristics;
  for (CBCharacteristic* characteristic in service.characteristics) {
    characteristics.push_back(((CBMutableCharacteristic*)characteristic).standInModel);
  }
  service.standInModel->setCharacteristics(std::move(characteristics));
  _services.push_back(service);
  _model->addService(service.standInModel);
}

- (void)removeService:(CBMutableService*)service {
  [self checkQueue:"removeService:"];
  if (![self checkPower:"removeService:"]) return;
  std::erase(_services, service);
  // The model removes services all at once: put the others back.
  _model->removeAllServices();
  for (CBMutableService* kept : _services) _model->addService(kept.standInModel);
}

- (void)removeAllServices {
  [self checkQueue:"removeAllServices"];
  if (![self checkPower:"removeAllServices"]) return;
  _services.clear();
  _model->removeAllServices();
}

- (void)respondToRequest:(CBATTRequest*)request withResult:(CBATTError)result {
  [self checkQueue:"respondToRequest:withResult:"];
  if (![self checkPower:"respondToRequest:withResult:"]) return;
  if (!request.first) {
    nearby::cbstandin::reportMisuse(_misuses,
                                    @"respondToRequest:withResult: with a request other than the batch's first");
  }
  if (*request.batch != 0) {
    nearby::cbstandin::reportMisuse(_misuses, @"a second respondToRequest:withResult: for one batch");
    return;
  }
  *request.batch = 1;
  _model->respond(request.model, static_cast<ble::AttResult>(result));
}

- (BOOL)updateValue:(NSData*)value
       forCharacteristic:(CBMutableCharacteristic*)characteristic
    onSubscribedCentrals:(NSArray<CBCentral*>*)centrals {
  [self checkQueue:"updateValue:forCharacteristic:onSubscribedCentrals:"];
  if (![self checkPower:"updateValue:forCharacteristic:onSubscribedCentrals:"]) return NO;
  NSArray<CBCentral*>* targets = centrals ? centrals : characteristic.subscribedCentrals;
  std::vector<std::shared_ptr<ble::Central>> models;
  for (CBCentral* central in targets) {
    if (value.length > central.maximumUpdateValueLength) {
      nearby::cbstandin::reportMisuse(_misuses, @"a notification longer than the central's maximumUpdateValueLength");
    }
    models.push_back(central.model);
  }
  return _model->updateValue(nearby::cbstandin::bytesOf(value), characteristic.standInModel, models) ? YES : NO;
}

@end
