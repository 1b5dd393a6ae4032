#include "backends/corebluetooth/cb_central_manager.hpp"

#include <map>

#include "backends/corebluetooth/cb_bookkeeping.hpp"
#include "backends/corebluetooth/cb_conversions.hpp"
#include "backends/corebluetooth/cb_remote_peripheral.hpp"
#include "backends/shared/delegate_delivery.hpp"
#include "backends/shared/identity_table.hpp"
#include "common/anchor.hpp"

using nearby::corebluetooth::CbCentralManager;

// Receives the CBCentralManager's delegate calls; the manager holds it weakly, it reaches the
// manager only while that lives.
@interface NHCentralBridge : NSObject <CBCentralManagerDelegate>
- (instancetype)initWithOwner:(nearby::WeakRef<CbCentralManager>)owner;
@end

namespace nearby::corebluetooth {

class CbCentralManager final : public ble::CentralManager {
 public:
  CbCentralManager(MainLoop& loop, std::weak_ptr<ble::CentralManagerDelegate> delegate, ble::ManagerOptions options)
      : loop_(loop), delegate_(std::move(delegate)) {
    bridge_ = [[NHCentralBridge alloc] initWithOwner:anchor_.ref()];
    // The power alert stays off: a helper process has no business prompting the user.
    manager_ = [[CBCentralManager alloc] initWithDelegate:bridge_
                                                    queue:dispatch_get_main_queue()
                                                  options:@{
                                                    CBCentralManagerOptionShowPowerAlertKey : @(options.showPowerAlert)
                                                  }];
  }

  ~CbCentralManager() override {
    anchor_.release();
    manager_.delegate = nil;
    if (manager_.isScanning) [manager_ stopScan];
    peripherals_.forEach([this](const void*, const std::shared_ptr<CbPeripheral>& peripheral) {
      if (peripheral->object().state != CBPeripheralStateDisconnected)
        [manager_ cancelPeripheralConnection:peripheral->object()];
    });
  }

  ble::ManagerState state() const override { return managerStateFromRaw(static_cast<long>(manager_.state)); }
  void setDelegate(std::weak_ptr<ble::CentralManagerDelegate> delegate) override { delegate_ = std::move(delegate); }
  bool isScanning() const override { return manager_.isScanning; }

  void scanForPeripherals(const std::vector<Uuid>& services, ble::ScanOptions options) override {
    [manager_ scanForPeripheralsWithServices:cbUuids(services)
                                     options:@{
                                       CBCentralManagerScanOptionAllowDuplicatesKey : @(options.allowDuplicates)
                                     }];
  }
  void stopScan() override { [manager_ stopScan]; }

  void connect(const std::shared_ptr<ble::Peripheral>& peripheral) override {
    if (auto* ours = dynamic_cast<CbPeripheral*>(peripheral.get()))
      [manager_ connectPeripheral:ours->object() options:nil];
  }
  void cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& peripheral) override {
    if (auto* ours = dynamic_cast<CbPeripheral*>(peripheral.get()))
      [manager_ cancelPeripheralConnection:ours->object()];
  }

  // From CoreBluetooth, on the main queue.
  void stateUpdated() {
    post([](ble::CentralManagerDelegate& delegate, CbCentralManager& self) { delegate.didUpdateState(self); });
  }
  void discovered(CBPeripheral* peripheral, NSDictionary<NSString*, id>* advertisement, NSNumber* rssi) {
    ble::AdvertisementData data;
    id uuids = advertisement[CBAdvertisementDataServiceUUIDsKey];
    if ([uuids isKindOfClass:[NSArray class]]) {
      for (id uuid in (NSArray*)uuids) {
        if ([uuid isKindOfClass:[CBUUID class]]) data.serviceUuids.push_back(uuidOf((CBUUID*)uuid));
      }
    }
    post([wrapper = wrap(peripheral), data = std::move(data), rssi = rssi.intValue](auto& delegate, auto& self) {
      delegate.didDiscover(self, wrapper, data, rssi);
    });
  }
  void connected(CBPeripheral* peripheral) {
    post([wrapper = wrap(peripheral)](auto& delegate, auto& self) { delegate.didConnect(self, wrapper); });
  }
  void failedToConnect(CBPeripheral* peripheral, NSError* error) {
    post([wrapper = wrap(peripheral), error = errorOf(error)](auto& delegate, auto& self) {
      delegate.didFailToConnect(self, wrapper, error);
    });
  }
  void disconnected(CBPeripheral* peripheral, NSError* error) {
    post([wrapper = wrap(peripheral), error = errorOf(error)](auto& delegate, auto& self) {
      delegate.didDisconnect(self, wrapper, error);
    });
  }

 private:
  // CoreBluetooth keeps one CBPeripheral per peer; so does this table, for as long as the manager
  // lives, so the radio always sees the same object for it.
  std::shared_ptr<CbPeripheral> wrap(CBPeripheral* peripheral) {
    return peripherals_.findOrMake((__bridge const void*)peripheral,
                                   [&] { return std::make_shared<CbPeripheral>(loop_, peripheral, anchor_.ref()); });
  }

  template <class Call>
  void post(Call call) {
    backend::postToDelegate(
        loop_, [self = anchor_.ref()] { return self.get(); },
        [](const CbCentralManager& self) { return self.delegate_; },
        [call = std::move(call)](auto& delegate, CbCentralManager* self) { call(delegate, *self); });
  }

  MainLoop& loop_;
  std::weak_ptr<ble::CentralManagerDelegate> delegate_;
  NHCentralBridge* bridge_;
  CBCentralManager* manager_;
  backend::IdentityTable<const void*, CbPeripheral, backend::Holding::strong> peripherals_;
  Anchor<CbCentralManager> anchor_{*this};
};

std::unique_ptr<ble::CentralManager> makeCentralManager(MainLoop& loop,
                                                        std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                        ble::ManagerOptions options) {
  return std::make_unique<CbCentralManager>(loop, std::move(delegate), options);
}

}  // namespace nearby::corebluetooth

@implementation NHCentralBridge {
  nearby::WeakRef<CbCentralManager> _owner;
}

- (instancetype)initWithOwner:(nearby::WeakRef<CbCentralManager>)owner {
  if ((self = [super init])) _owner = std::move(owner);
  return self;
}

- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
  (void)central;
  // Whatever the call autoreleases is freed when it returns: nothing else drains a pool here.
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->stateUpdated();
  }
}

- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary<NSString*, id>*)advertisementData
                     RSSI:(NSNumber*)RSSI {
  (void)central;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->discovered(peripheral, advertisementData, RSSI);
  }
}

- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
  (void)central;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->connected(peripheral);
  }
}

- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error {
  (void)central;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->failedToConnect(peripheral, error);
  }
}

- (void)centralManager:(CBCentralManager*)central
    didDisconnectPeripheral:(CBPeripheral*)peripheral
                      error:(NSError*)error {
  (void)central;
  @autoreleasepool {
    if (auto* owner = _owner.get()) owner->disconnected(peripheral, error);
  }
}

@end
