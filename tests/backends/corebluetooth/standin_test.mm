// The CoreBluetooth backend over the CoreBluetooth stand-in on a simulated host, on virtual time:
// object identity, scanning with duplicates, notification values, flow control, write batches
// and what reaches a destroyed manager; and the stand-in's own CoreBluetooth behaviour (weakly
// held delegates, callbacks on the queue a manager was given).

#import <CoreBluetooth/CoreBluetooth.h>

#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backends/corebluetooth/cb_remote_peripheral.hpp"
#include "backends/simulated/simulated_air.hpp"
#include "loop/manual_loop.hpp"
#include "support/corebluetooth/standin/standin_host.hpp"
#include "support/corebluetooth/standin/standin_internal.hpp"
#include "support/corebluetooth/standin_platform.hpp"
#include "support/sim/recorders.hpp"
#include "support/sim/scripted_central.hpp"
#include "support/sim/scripted_peripheral.hpp"
#include "support/sim/scripting.hpp"

// Counts the state reports it gets and notes the queue each ran on.
@interface NHStateCounter : NSObject <CBCentralManagerDelegate>
@property (atomic) int reports;
@property (atomic) BOOL onMarkedQueue;
@property (atomic) BOOL onMainThread;
@property (nonatomic) dispatch_semaphore_t reported;
@end

static char queueMark;

@implementation NHStateCounter
- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
  (void)central;
  self.onMarkedQueue = dispatch_get_specific(&queueMark) == &queueMark;
  self.onMainThread = [NSThread isMainThread];
  self.reports = self.reports + 1;
  if (self.reported) dispatch_semaphore_signal(self.reported);
}
@end

namespace nearby {
namespace {

using sim::CentralEvent;

// Fixed identifiers: the tests never depend on a random source.
const sim::IdentityUuids ids{*Uuid::parse("6E400001-B5A3-F393-E0A9-E50E24DCCA9E"),
                             *Uuid::parse("6E400002-B5A3-F393-E0A9-E50E24DCCA9E"),
                             *Uuid::parse("6E400003-B5A3-F393-E0A9-E50E24DCCA9E")};

class CoreBluetoothBackendTest : public ::testing::Test {
 protected:
  ~CoreBluetoothBackendTest() override {
    if (expectNoMisuse) EXPECT_EQ(platform.misuses(), std::vector<std::string>{});
  }

  std::unique_ptr<ble::CentralManager> makeCentral() {
    auto manager = platform.makeCentralManager(central, {});
    EXPECT_TRUE(sim::runUntil(loop, [&] { return central->count("didUpdateState") > 0; }));
    EXPECT_EQ(manager->state(), ble::ManagerState::poweredOn);
    return manager;
  }
  std::unique_ptr<ble::PeripheralManager> makePeripheral() {
    auto manager = platform.makePeripheralManager(peripheral, {});
    EXPECT_TRUE(sim::runUntil(loop, [&] { return peripheral->count("didUpdateState") > 0; }));
    return manager;
  }
  std::vector<const CentralEvent*> eventsNamed(const char* name) const {
    std::vector<const CentralEvent*> found;
    for (const auto& event : central->events) {
      if (event.name == name) found.push_back(&event);
    }
    return found;
  }
  // Connects, discovers the identity service and its characteristics; the service seen.
  std::shared_ptr<ble::Service> connectAndDiscover(ble::CentralManager& manager,
                                                   const std::shared_ptr<ble::Peripheral>& peer) {
    const auto connects = central->count("didConnect");
    manager.connect(peer);
    if (!sim::runUntil(loop, [&] { return central->count("didConnect") > connects; })) return nullptr;
    peer->setDelegate(central);
    const auto discoveries = central->count("didDiscoverServices");
    peer->discoverServices({ids.service});
    if (!sim::runUntil(loop, [&] { return central->count("didDiscoverServices") > discoveries; })) return nullptr;
    if (!peer->services() || peer->services()->empty()) return nullptr;
    auto service = peer->services()->front();
    peer->discoverCharacteristics({ids.request, ids.response}, service);
    if (!sim::runUntil(loop, [&] { return service->characteristics().has_value(); })) return nullptr;
    return service;
  }
  std::shared_ptr<ble::Characteristic> characteristicOf(const std::shared_ptr<ble::Service>& service,
                                                        const Uuid& uuid) {
    for (const auto& characteristic :
         service->characteristics().value_or(std::vector<std::shared_ptr<ble::Characteristic>>{})) {
      if (characteristic->uuid() == uuid) return characteristic;
    }
    return nullptr;
  }

  ManualLoop loop;
  sim::SimulatedAir air{loop};
  sim::SimulatedHost& host = air.addHost("under test");
  sim::SimulatedHost& peerHost = air.addHost("peer");
  cbstandin::StandInPlatform platform{loop, host};
  std::shared_ptr<sim::CentralRecorder> central = std::make_shared<sim::CentralRecorder>();
  std::shared_ptr<sim::PeripheralRecorder> peripheral = std::make_shared<sim::PeripheralRecorder>();
  bool expectNoMisuse = true;
};

// ---- Central role -------------------------------------------------------------------------------

struct ScanCase {
  const char* name;
  bool allowDuplicates;
  std::size_t minimum;
  std::size_t maximum;
};

class ScanTest : public CoreBluetoothBackendTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanTest, ReportsOnePeerAsOneObjectAsOftenAsAsked) {
  sim::ScriptedPeripheral peer(loop, peerHost);
  ASSERT_TRUE(peer.publish(ids));
  auto manager = makeCentral();
  manager->scanForPeripherals({ids.service}, ble::ScanOptions{GetParam().allowDuplicates});
  EXPECT_TRUE(manager->isScanning());
  loop.advance(3.0);  // six advertising intervals

  auto discoveries = eventsNamed("didDiscover");
  ASSERT_GE(discoveries.size(), GetParam().minimum);
  ASSERT_LE(discoveries.size(), GetParam().maximum);
  for (const auto* discovery : discoveries) EXPECT_EQ(discovery->peripheral, discoveries.front()->peripheral);
  EXPECT_EQ(discoveries.front()->peripheral->identifier(), host.peripheralFor(peerHost)->identifier());
  manager->stopScan();
  EXPECT_FALSE(manager->isScanning());
}

INSTANTIATE_TEST_SUITE_P(Options, ScanTest,
                         testing::Values(ScanCase{"Duplicates", true, 5, 7}, ScanCase{"Once", false, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every report hands out new, autoreleased objects (as CoreBluetooth's are); over a long run with
// a peer advertising fast none of them may stay alive: neither the backend nor the stand-in keeps
// one, and each delivery's pool frees them.
TEST_F(CoreBluetoothBackendTest, AdvertisementReportsLeaveNoObjectsAlive) {
  air.setAdvertisingInterval(0.01);
  sim::ScriptedPeripheral peer(loop, peerHost);
  ASSERT_TRUE(peer.publish(ids));
  auto manager = makeCentral();
  manager->scanForPeripherals({ids.service}, ble::ScanOptions{true});
  loop.advance(1.0);
  const auto settled = cbstandin::liveStandInUuids();
  const auto reportsBefore = eventsNamed("didDiscover").size();
  loop.advance(100.0);  // about 10000 reports
  EXPECT_GE(eventsNamed("didDiscover").size() - reportsBefore, 5000u);
  EXPECT_LE(cbstandin::liveStandInUuids(), settled + 2);
  manager->stopScan();
}

// ---- Peripheral role across power cycles ---------------------------------------------------------

// CoreBluetooth keeps the published services while Bluetooth is off and ignores calls made while
// not powered on; the stand-in does the same and reports such calls.
TEST_F(CoreBluetoothBackendTest, ServicesStayPublishedAcrossAPowerCycleAndCallsWhileOffAreIgnored) {
  auto manager = makePeripheral();
  ASSERT_EQ(manager->state(), ble::ManagerState::poweredOn);
  auto service = sim::ScriptedPeripheral::identityService(ids);
  manager->addService(service);
  ASSERT_TRUE(sim::runUntil(loop, [&] { return peripheral->count("didAddService") > 0; }));
  EXPECT_EQ(host.publishedServiceCount(), 1u);

  for (int cycle = 1; cycle <= 3; ++cycle) {
    host.setPeripheralState(ble::ManagerState::poweredOff);
    ASSERT_TRUE(sim::runUntil(loop, [&] { return manager->state() == ble::ManagerState::poweredOff; }));
    loop.runPending();
    manager->removeAllServices();
    manager->startAdvertising(ble::AdvertisementData{{ids.service}});
    EXPECT_FALSE(manager->isAdvertising());
    host.setPeripheralState(ble::ManagerState::poweredOn);
    ASSERT_TRUE(sim::runUntil(loop, [&] { return manager->state() == ble::ManagerState::poweredOn; }));
    loop.runPending();
    // The service is back without being added again, and without a second confirmation.
    EXPECT_EQ(host.publishedServiceCount(), 1u) << cycle;
    EXPECT_EQ(peripheral->count("didAddService"), 1u) << cycle;
  }
  EXPECT_EQ(platform.misuses(),
            (std::vector<std::string>{"CBPeripheralManager removeAllServices while not powered on",
                                      "CBPeripheralManager startAdvertising: while not powered on",
                                      "CBPeripheralManager removeAllServices while not powered on",
                                      "CBPeripheralManager startAdvertising: while not powered on",
                                      "CBPeripheralManager removeAllServices while not powered on",
                                      "CBPeripheralManager startAdvertising: while not powered on"}));
  expectNoMisuse = false;
  // A client still finds that one service and subscribes through it.
  manager->startAdvertising(ble::AdvertisementData{{ids.service}});
  EXPECT_TRUE(manager->isAdvertising());
  sim::ScriptedCentral client{loop, peerHost, ids};
  EXPECT_TRUE(client.open(host));
}

TEST_F(CoreBluetoothBackendTest, ANewConnectionHasNewServiceObjectsOnTheSamePeripheral) {
  sim::ScriptedPeripheral peer(loop, peerHost);
  ASSERT_TRUE(peer.publish(ids));
  auto manager = makeCentral();
  manager->scanForPeripherals({ids.service}, ble::ScanOptions{false});
  ASSERT_TRUE(sim::runUntil(loop, [&] { return central->count("didDiscover") > 0; }));
  auto peerObject = central->last("didDiscover")->peripheral;

  auto first = connectAndDiscover(*manager, peerObject);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uuid(), ids.service);
  auto request = characteristicOf(first, ids.request);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->service(), first);
  EXPECT_EQ(request->properties(), ble::property::write);
  // Asked again, the same objects.
  EXPECT_EQ(peerObject->services()->front(), first);
  EXPECT_EQ(characteristicOf(first, ids.request), request);

  manager->cancelPeripheralConnection(peerObject);
  ASSERT_TRUE(sim::runUntil(loop, [&] { return central->count("didDisconnect") > 0; }));
  EXPECT_EQ(central->last("didDisconnect")->peripheral, peerObject);
  EXPECT_EQ(peerObject->state(), ble::PeripheralState::disconnected);

  auto second = connectAndDiscover(*manager, peerObject);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_NE(characteristicOf(second, ids.request), request);
  EXPECT_EQ(central->last("didConnect")->peripheral, peerObject);
}

TEST_F(CoreBluetoothBackendTest, EachNotificationShowsItsOwnValue) {
  sim::ScriptedPeripheral peer(loop, peerHost);
  ASSERT_TRUE(peer.publish(ids));
  auto manager = makeCentral();
  manager->scanForPeripherals({ids.service}, ble::ScanOptions{false});
  ASSERT_TRUE(sim::runUntil(loop, [&] { return central->count("didDiscover") > 0; }));
  auto peerObject = central->last("didDiscover")->peripheral;
  auto service = connectAndDiscover(*manager, peerObject);
  ASSERT_TRUE(service);
  auto response = characteristicOf(service, ids.response);
  peerObject->setNotifyValue(true, response);
  ASSERT_TRUE(sim::runUntil(loop, [&] { return central->count("didUpdateNotificationState") > 0; }));
  EXPECT_TRUE(response->isNotifying());
  EXPECT_EQ(peerObject->maximumWriteValueLength(ble::WriteType::withResponse), peerHost.maximumWriteLength());

  // Over the air first: the value reaches the delegate.
  peer.notify({{7, 7}});
  ASSERT_TRUE(sim::runUntil(loop, [&] { return central->count("didUpdateValue") == 1; }));
  EXPECT_EQ(central->last("didUpdateValue")->value, (Bytes{7, 7}));
  central->events.clear();

  // Then three notifications in one turn of the main queue, as CoreBluetooth may deliver them:
  // each replaces the characteristic's value before the loop hands the first to the delegate.
  CBPeripheral* cbPeripheral = dynamic_cast<corebluetooth::CbPeripheral&>(*peerObject).object();
  CBCharacteristic* cbResponse = dynamic_cast<corebluetooth::CbCharacteristic&>(*response).object();
  id<CBPeripheralDelegate> backendDelegate = cbPeripheral.delegate;
  const std::vector<Bytes> sent = {{1, 1}, {2, 2, 2}, {3}};
  for (const auto& value : sent) {
    cbResponse.value = cbstandin::dataOf(value);
    [backendDelegate peripheral:cbPeripheral didUpdateValueForCharacteristic:cbResponse error:nil];
  }
  loop.runPending();
  ASSERT_EQ(central->count("didUpdateValue"), sent.size());
  std::vector<Bytes> received;
  for (const auto* update : eventsNamed("didUpdateValue")) {
    EXPECT_EQ(update->characteristic, response);
    received.push_back(update->value.value_or(Bytes{}));
  }
  EXPECT_EQ(received, sent);
}

// ---- Peripheral role ----------------------------------------------------------------------------

class PeripheralRoleTest : public CoreBluetoothBackendTest {
 protected:
  // Publishes the identity service from the backend and connects a scripted client to it.
  void SetUp() override {
    manager = makePeripheral();
    ASSERT_EQ(manager->state(), ble::ManagerState::poweredOn);
    service = sim::ScriptedPeripheral::identityService(ids);
    manager->addService(service);
    ASSERT_TRUE(sim::runUntil(loop, [&] { return peripheral->count("didAddService") > 0; }));
    EXPECT_EQ(peripheral->last("didAddService")->service, service);
    manager->startAdvertising(ble::AdvertisementData{{ids.service}});
    EXPECT_TRUE(manager->isAdvertising());
    ASSERT_TRUE(client.open(host));
    ASSERT_TRUE(sim::runUntil(loop, [&] { return peripheral->count("didSubscribe") > 0; }));
    subscriber = peripheral->last("didSubscribe")->central;
    EXPECT_EQ(peripheral->last("didSubscribe")->characteristic->uuid(), ids.response);
    EXPECT_EQ(subscriber->maximumUpdateValueLength(), peerHost.maximumUpdateLength());
  }
  std::shared_ptr<ble::MutableCharacteristic> responseCharacteristic() const {
    return service->characteristics().at(1);
  }

  std::unique_ptr<ble::PeripheralManager> manager;
  std::shared_ptr<ble::MutableService> service;
  sim::ScriptedCentral client{loop, peerHost, ids};
  std::shared_ptr<ble::Central> subscriber;
};

TEST_F(PeripheralRoleTest, AFullTransmitQueueRefusesThenSignalsReady) {
  host.setTransmitQueueCapacity(2);
  std::vector<Bytes> accepted;
  for (std::uint8_t i = 0; i < 5; ++i) {
    if (!manager->updateValue(Bytes{i}, responseCharacteristic(), {subscriber})) break;
    accepted.push_back(Bytes{i});
  }
  EXPECT_EQ(accepted.size(), 2u);
  EXPECT_EQ(peripheral->count("isReadyToUpdateSubscribers"), 0u);
  ASSERT_TRUE(sim::runUntil(loop, [&] { return peripheral->count("isReadyToUpdateSubscribers") > 0; }));
  EXPECT_TRUE(manager->updateValue(Bytes{9}, responseCharacteristic(), {subscriber}));
  accepted.push_back(Bytes{9});
  ASSERT_TRUE(client.waitForNotifications(accepted.size()));
  EXPECT_EQ(client.notifications(), accepted);
}

TEST_F(PeripheralRoleTest, AWriteBatchIsAnsweredOnceWithItsFirstRequest) {
  host.batchIncomingWrites(3);
  for (std::uint8_t i = 0; i < 3; ++i) client.send(Bytes{i});
  ASSERT_TRUE(sim::runUntil(loop, [&] { return peripheral->count("didReceiveWriteRequests") > 0; }));
  auto requests = peripheral->last("didReceiveWriteRequests")->requests;
  ASSERT_EQ(requests.size(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) {
    EXPECT_EQ(requests[i]->value, Bytes{i});
    EXPECT_EQ(requests[i]->central->identifier(), subscriber->identifier());
    EXPECT_EQ(requests[i]->characteristic->uuid(), ids.request);
  }
  const auto responsesBefore = host.usage().responses;
  manager->respond(requests[2], ble::AttResult::success);
  manager->respond(requests[0], ble::AttResult::unlikelyError);  // the batch is answered already
  loop.advance(0.5);
  EXPECT_EQ(host.usage().responses, responsesBefore + 1);
  EXPECT_EQ(client.answers(), (std::vector<std::uint8_t>{0x00, 0x00, 0x00}));
}

// ---- Lifetimes ----------------------------------------------------------------------------------

TEST_F(CoreBluetoothBackendTest, NothingReachesADestroyedManager) {
  sim::ScriptedPeripheral peer(loop, peerHost);
  ASSERT_TRUE(peer.publish(ids));
  auto manager = makeCentral();
  manager->scanForPeripherals({ids.service}, ble::ScanOptions{true});
  ASSERT_TRUE(sim::runUntil(loop, [&] { return central->count("didDiscover") > 0; }));
  auto peerObject = central->last("didDiscover")->peripheral;
  const auto identifier = peerObject->identifier();
  const auto seen = central->events.size();

  // A report on its way when the manager goes.
  host.setCentralState(ble::ManagerState::poweredOff);
  manager.reset();
  loop.advance(2.0);
  EXPECT_EQ(central->events.size(), seen);
  EXPECT_FALSE(host.isScanning());
  // What it handed out stays safe to use and reaches nothing.
  peerObject->discoverServices({ids.service});
  EXPECT_EQ(peerObject->identifier(), identifier);
  loop.advance(1.0);
  EXPECT_EQ(central->events.size(), seen);
}

TEST_F(CoreBluetoothBackendTest, NothingReachesADestroyedPeripheralManager) {
  auto manager = makePeripheral();
  const auto seen = peripheral->events.size();

  // Two reports on their way; the delegate lets the manager go at the first.
  peripheral->react = [&](ble::PeripheralManager&, const sim::PeripheralEvent&) { manager.reset(); };
  host.setPeripheralState(ble::ManagerState::poweredOff);
  host.setPeripheralState(ble::ManagerState::unauthorized);
  loop.advance(2.0);
  EXPECT_EQ(manager, nullptr);
  EXPECT_EQ(peripheral->events.size(), seen + 1);
}

TEST_F(CoreBluetoothBackendTest, AClearedDelegateReceivesNothing) {
  auto manager = makeCentral();
  auto replacement = std::make_shared<sim::CentralRecorder>();
  host.setCentralState(ble::ManagerState::poweredOff);
  manager->setDelegate(replacement);  // the report is on its way, not yet delivered
  ASSERT_TRUE(sim::runUntil(loop, [&] { return replacement->count("didUpdateState") > 0; }));
  EXPECT_EQ(central->count("didUpdateState"), 1u);
  EXPECT_EQ(manager->state(), ble::ManagerState::poweredOff);
  manager->setDelegate({});
  host.setCentralState(ble::ManagerState::unauthorized);
  loop.advance(1.0);
  EXPECT_EQ(replacement->count("didUpdateState"), 1u);
  EXPECT_EQ(manager->state(), ble::ManagerState::unauthorized);
}

// ---- The stand-in's own CoreBluetooth behaviour -------------------------------------------------

class StandInTest : public ::testing::Test {
 protected:
  ManualLoop loop;
  sim::SimulatedAir air{loop};
  sim::SimulatedHost& host = air.addHost("stand-in");
  std::shared_ptr<cbstandin::Misuses> misuses = std::make_shared<cbstandin::Misuses>();

  CBCentralManager* makeManager(id<CBCentralManagerDelegate> delegate, dispatch_queue_t queue, NSDictionary* options) {
    cbstandin::HostScope scope(cbstandin::Host{loop, host, misuses});
    return [[CBCentralManager alloc] initWithDelegate:delegate queue:queue options:options];
  }
};

TEST_F(StandInTest, HoldsItsDelegateWeaklyAndReadsItAtDelivery) {
  CBCentralManager* manager = nil;
  __weak NHStateCounter* gone = nil;
  @autoreleasepool {
    NHStateCounter* first = [NHStateCounter new];
    gone = first;
    manager = makeManager(first, nil, nil);
  }
  EXPECT_EQ(gone, nil);  // the manager did not keep it
  EXPECT_EQ(manager.delegate, nil);
  loop.advance(1.0);

  NHStateCounter* second = [NHStateCounter new];
  manager.delegate = second;
  host.setCentralState(ble::ManagerState::poweredOff);
  loop.advance(1.0);
  EXPECT_EQ(second.reports, 1);
  EXPECT_TRUE(second.onMainThread);
  EXPECT_EQ(manager.state, CBManagerStatePoweredOff);
  EXPECT_TRUE(misuses->reports.empty());
}

TEST_F(StandInTest, CallsItsDelegateOnTheQueueItWasGiven) {
  dispatch_queue_t queue = dispatch_queue_create("corebluetooth stand-in test", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_set_specific(queue, &queueMark, &queueMark, nullptr);
  NHStateCounter* counter = [NHStateCounter new];
  dispatch_semaphore_t reported = dispatch_semaphore_create(0);
  counter.reported = reported;
  CBCentralManager* manager = makeManager(counter, queue, nil);
  loop.runPending();
  // The delegate runs on the queue's own thread: wait for it, bounded.
  ASSERT_EQ(dispatch_semaphore_wait(counter.reported, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC)), 0);
  EXPECT_EQ(counter.reports, 1);
  EXPECT_TRUE(counter.onMarkedQueue);
  EXPECT_FALSE(counter.onMainThread);
  // Called from the main thread rather than its queue, the manager reports the misuse.
  [manager stopScan];
  ASSERT_EQ(misuses->reports.size(), 1u);
  EXPECT_EQ(misuses->reports[0], "CBCentralManager stopScan off its queue");
  dispatch_sync(queue, ^{
                });  // the delegate's block has let go of the manager
  manager = nil;
#if !OS_OBJECT_USE_OBJC
  dispatch_release(reported);
  dispatch_release(queue);
#endif
}

TEST_F(StandInTest, ReportsAPowerAlertAsked) {
  CBCentralManager* manager = makeManager(
      nil, nil,
      @{CBCentralManagerOptionShowPowerAlertKey : @YES});
  EXPECT_NE(manager, nil);
  ASSERT_EQ(misuses->reports.size(), 1u);
  EXPECT_EQ(misuses->reports[0], "a helper asked for the power alert");
}

TEST_F(StandInTest, UuidsInEveryForm) {
  struct Case {
    NSString* text;
    const char* shown;
    NSUInteger bytes;
  };
  const std::vector<Case> cases = {
      {@"180d", "180D", 2},
      {@"0000FEE0", "0000FEE0", 4},
      {@"6e400001-b5a3-f393-e0a9-e50e24dcca9e", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E", 16},
  };
  for (const auto& c : cases) {
    CBUUID* uuid = [CBUUID UUIDWithString:c.text];
    EXPECT_STREQ(uuid.UUIDString.UTF8String, c.shown);
    EXPECT_EQ(uuid.data.length, c.bytes);
    EXPECT_TRUE([uuid isEqual:[CBUUID UUIDWithData:uuid.data]]);
  }
  EXPECT_TRUE(
      [[CBUUID UUIDWithString:@"180D"] isEqual:[CBUUID UUIDWithString:@"0000180D-0000-1000-8000-00805F9B34FB"]]);
  EXPECT_FALSE([[CBUUID UUIDWithString:@"180D"] isEqual:[CBUUID UUIDWithString:@"180E"]]);
}

}  // namespace
}  // namespace nearby
