#include "backends/corebluetooth/cb_peripheral_manager.hpp"

#include <map>
#include <utility>
#include <vector>

#include "backends/corebluetooth/cb_bookkeeping.hpp"
#include "backends/corebluetooth/cb_conversions.hpp"
#include "backends/shared/delegate_delivery.hpp"
#include "backends/shared/identity_table.hpp"
#include "common/anchor.hpp"

namespace nearby::corebluetooth {
namespace {

class CbPeripheralManager;

// A CBCentral: one per remote central, with the notification size CoreBluetooth gives for it.
class CbCentral final : public ble::Central {
 public:
  explicit CbCentral(CBCentral* central) : central_(central), identifier_(uuidOf(central.identifier)) {}
  Uuid identifier() const override { return identifier_; }
  std::size_t maximumUpdateValueLength() const override { return central_.maximumUpdateValueLength; }
  CBCentral* object() const { return central_; }

 private:
  CBCentral* central_;
  Uuid identifier_;
};

}  // namespace
}  // namespace nearby::corebluetooth

using nearby::corebluetooth::CbPeripheralManager;

// Receives the CBPeripheralManager's delegate calls; the manager holds it weakly, it reaches the
// manager only while that lives.
@interface NHPeripheralManagerBridge : NSObject <CBPeripheralManagerDelegate>
- (instancetype)initWithOwner:(nearby::WeakRef<CbPeripheralManager>)owner;
@end

namespace nearby::corebluetooth {
namespace {

class CbPeripheralManager final : public ble::PeripheralManager {
 public:
  CbPeripheralManager(MainLoop& loop, std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                      ble::ManagerOptions options)
      : loop_(loop), delegate_(std::move(delegate)) {
    bridge_ = [[NHPeripheralManagerBridge alloc] initWithOwner:anchor_.ref()];
    manager_ = [[CBPeripheralManager alloc]
        initWithDelegate:bridge_
                   queue:dispatch_get_main_queue()
                 options:@{
                   CBPeripheralManagerOptionShowPowerAlertKey : @(options.showPowerAlert)
                 }];
  }

  ~CbPeripheralManager() override {
    anchor_.release();
    manager_.delegate = nil;
    // Not powered on, CoreBluetooth ignores both; the manager's database goes with the manager.
    if (manager_.state != CBManagerStatePoweredOn) return;
    if (manager_.isAdvertising) [manager_ stopAdvertising];
    [manager_ removeAllServices];
  }

  ble::ManagerState state() const override { return managerStateFromRaw(static_cast<long>(manager_.state)); }
  void setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate> delegate) override { delegate_ = std::move(delegate); }

  void addService(const std::shared_ptr<ble::MutableService>& service) override {
    CBMutableService* published = [[CBMutableService alloc] initWithType:cbUuid(service->uuid())
                                                                 primary:service->primary()];
    NSMutableArray<CBCharacteristic*>* characteristics = [NSMutableArray array];
    for (const auto& characteristic : service->characteristics()) {
      CBMutableCharacteristic* made = [[CBMutableCharacteristic alloc]
          initWithType:cbUuid(characteristic->uuid())
            properties:static_cast<CBCharacteristicProperties>(propertiesRaw(characteristic->properties()))
                 value:nil
           permissions:static_cast<CBAttributePermissions>(permissionsRaw(characteristic->permissions()))];
      characteristics_.push_back({made, characteristic});
      [characteristics addObject:made];
    }
    published.characteristics = characteristics;
    services_.push_back({published, service});
    [manager_ addService:published];
  }

  void removeAllServices() override {
    [manager_ removeAllServices];
    services_.clear();
    characteristics_.clear();
  }

  void startAdvertising(const ble::AdvertisementData& advertisement) override {
    // The service UUID only: no local name, so nothing about this device is broadcast.
    [manager_ startAdvertising:@{CBAdvertisementDataServiceUUIDsKey : cbUuids(advertisement.serviceUuids)}];
  }
  bool isAdvertising() const override { return manager_.isAdvertising; }
  void stopAdvertising() override { [manager_ stopAdvertising]; }

  void respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result) override {
    if (auto first = batches_.take(request)) {
      [manager_ respondToRequest:*first withResult:static_cast<CBATTError>(attErrorRaw(result))];
    }
  }

  bool updateValue(const Bytes& value, const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                   const std::vector<std::shared_ptr<ble::Central>>& centrals) override {
    CBMutableCharacteristic* published = publishedFor(characteristic);
    if (!published) return false;
    NSMutableArray<CBCentral*>* targets = [NSMutableArray arrayWithCapacity:centrals.size()];
    for (const auto& central : centrals) {
      if (auto* ours = dynamic_cast<CbCentral*>(central.get())) [targets addObject:ours->object()];
    }
    // CoreBluetooth sends to every subscriber when given no centrals; the radio never means that.
    if (targets.count == 0) return true;
    return [manager_ updateValue:dataOf(value) forCharacteristic:published onSubscribedCentrals:targets];
  }

  // From CoreBluetooth, on the main queue.
  void stateUpdated() {
    post([](ble::PeripheralManagerDelegate& delegate, CbPeripheralManager& self) { delegate.didUpdateState(self); });
  }
  void serviceAdded(CBService* service, NSError* error) {
    std::shared_ptr<ble::MutableService> ours;
    for (const auto& [published, original] : services_) {
      if (published == service) ours = original;
    }
    if (!ours) return;
    post([ours, error = errorOf(error)](auto& delegate, auto& self) { delegate.didAddService(self, ours, error); });
  }
  void subscribed(CBCentral* central, CBCharacteristic* characteristic, bool subscribing) {
    auto ours = originalFor(characteristic);
    if (!ours) return;
    post([central = wrap(central), ours, subscribing](auto& delegate, auto& self) {
      if (subscribing) {
        delegate.didSubscribe(self, central, ours);
      } else {
        delegate.didUnsubscribe(self, central, ours);
      }
    });
  }
  void writeRequests(NSArray<CBATTRequest*>* requests) {
    if (requests.count == 0) return;
    std::vector<std::shared_ptr<ble::AttRequest>> converted;
    for (CBATTRequest* request in requests) {
      auto made = std::make_shared<ble::AttRequest>();
      made->central = wrap(request.central);
      made->characteristic = originalFor(request.characteristic);
      made->offset = request.offset;
      if (NSData* value = request.value) made->value = bytesOf(value);
      converted.push_back(std::move(made));
    }
    batches_.add(converted, requests.firstObject);
    post([converted = std::move(converted)](auto& delegate, auto& self) {
      delegate.didReceiveWriteRequests(self, converted);
    });
  }
  void readyToUpdate() {
    post([](auto& delegate, auto& self) { delegate.isReadyToUpdateSubscribers(self); });
  }

 private:
  std::shared_ptr<CbCentral> wrap(CBCentral* central) {
    return centrals_.findOrMake((__bridge const void*)central, [&] { return std::make_shared<CbCentral>(central); });
  }
  CBMutableCharacteristic* publishedFor(const std::shared_ptr<ble::MutableCharacteristic>& characteristic) const {
    for (const auto& [published, original] : characteristics_) {
      if (original == characteristic) return published;
    }
    return nil;
  }
  std::shared_ptr<ble::MutableCharacteristic> originalFor(CBCharacteristic* characteristic) const {
    for (const auto& [published, original] : characteristics_) {
      if (published == characteristic) return original;
    }
    return nullptr;
  }

  template <class Call>
  void post(Call call) {
    backend::postToDelegate(
        loop_, [self = anchor_.ref()] { return self.get(); },
        [](const CbPeripheralManager& self) { return self.delegate_; },
        [call = std::move(call)](auto& delegate, CbPeripheralManager* self) { call(delegate, *self); });
  }

  MainLoop& loop_;
  std::weak_ptr<ble::PeripheralManagerDelegate> delegate_;
  NHPeripheralManagerBridge* bridge_;
  CBPeripheralManager* manager_;
  std::vector<std::pair<CBMutableService*, std::shared_ptr<ble::MutableService>>> services_;
  std::vector<std::pair<CBMutableCharacteristic*, std::shared_ptr<ble::MutableCharacteristic>>> characteristics_;
  // CoreBluetooth keeps one CBCentral per remote central; so does this table while the manager lives.
  backend::IdentityTable<const void*, CbCentral, backend::Holding::strong> centrals_;
  RequestBatches<CBATTRequest*> batches_;
  Anchor<CbPeripheralManager> anchor_{*this};
};

}  // namespace

std::unique_ptr<ble::PeripheralManager> makePeripheralManager(MainLoop& loop,
                                                              std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                              ble::ManagerOptions options) {
  return std::make_unique<CbPeripheralManager>(loop, std::move(delegate), options);
}

}  // namespace nearby::corebluetooth

@implementation NHPeripheralManagerBridge {
  nearby::WeakRef<CbPeripheralManager> _owner;
}

- (instancetype)initWithOwner:(nearby::WeakRef<CbPeripheralManager>)owner {
  if ((self = [super init])) _owner = std::move(owner);
  return self;
}

- (void)peripheralManagerDidUpdateState:(CBPeripheralManager*)peripheral {
  (void)peripheral;
  // Whatever the call autoreleases is freed when it returns: nothing else drains a pool here.
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->stateUpdated();
  }
}

- (void)peripheralManager:(CBPeripheralManager*)peripheral didAddService:(CBService*)service error:(NSError*)error {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->serviceAdded(service, error);
  }
}

- (void)peripheralManager:(CBPeripheralManager*)peripheral
                         central:(CBCentral*)central
    didSubscribeToCharacteristic:(CBCharacteristic*)characteristic {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->subscribed(central, characteristic, true);
  }
}

- (void)peripheralManager:(CBPeripheralManager*)peripheral
                             central:(CBCentral*)central
    didUnsubscribeFromCharacteristic:(CBCharacteristic*)characteristic {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->subscribed(central, characteristic, false);
  }
}

- (void)peripheralManager:(CBPeripheralManager*)peripheral didReceiveWriteRequests:(NSArray<CBATTRequest*>*)requests {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->writeRequests(requests);
  }
}

- (void)peripheralManagerIsReadyToUpdateSubscribers:(CBPeripheralManager*)peripheral {
  (void)peripheral;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->readyToUpdate();
  }
}

@end
