#pragma once

// What the stand-in's classes know of each other beyond CoreBluetooth's public interface.

#import <CoreBluetooth/CoreBluetooth.h>

#include <dispatch/dispatch.h>

#include <memory>
#include <optional>

#include "common/bytes.hpp"
#include "common/uuid.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"
#include "standin_host.hpp"

namespace nearby::cbstandin {

// The queue a manager calls its delegates on, and where the stand-in checks it is being called.
class DelegateQueue {
 public:
  DelegateQueue(dispatch_queue_t _Nullable queue, MainLoop& loop, MainQueue mainQueue);
  ~DelegateQueue();
  DelegateQueue(const DelegateQueue&) = delete;
  DelegateQueue& operator=(const DelegateQueue&) = delete;

  // Runs the block on the queue, after the blocks given before it. Where the tests' loop serves
  // the main queue, a block for it runs on a later turn of that loop; where libdispatch serves
  // it, as on a Mac, whenever the main queue gets to it.
  void deliver(dispatch_block_t _Nonnull block) const;
  bool isCurrent() const;

 private:
  dispatch_queue_t _Nonnull queue_;
  bool pumpMain_;  // the tests' loop serves the main queue: ask it to after each delivery
  MainLoop& loop_;
};

NSData* _Nonnull dataOf(const Bytes& bytes);
Bytes bytesOf(NSData* _Nullable data);
NSError* _Nullable errorOf(const ble::OptionalError& error, NSString* _Nonnull domain);
void reportMisuse(const std::shared_ptr<Misuses>& misuses, NSString* _Nonnull what);

// What a new manager takes from the host it is created under: its delegate queue, and the model
// options its CoreBluetooth options ask for (a power alert asked for is reported as a misuse). A
// manager created outside every host scope raises.
struct ManagerStart {
  const Host& host;
  std::shared_ptr<DelegateQueue> queue;
  ble::ManagerOptions options;
};
ManagerStart startManager(NSString* _Nonnull kind, dispatch_queue_t _Nullable queue,
                          NSDictionary<NSString*, id>* _Nullable options, NSString* _Nonnull powerAlertKey);

}  // namespace nearby::cbstandin

NS_ASSUME_NONNULL_BEGIN

@interface CBUUID ()
+ (CBUUID*)standInUUIDWith:(const nearby::Uuid&)uuid;
// The full 128-bit form, short forms placed into the Bluetooth base UUID.
@property (nonatomic, readonly) nearby::Uuid standInUuid;
@end

@interface CBManager ()
- (instancetype)initStandIn;
@end

@interface CBPeer ()
- (instancetype)initWithIdentifier:(NSUUID*)identifier;
@end

@interface CBCentral ()
- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::Central>)model;
@property (nonatomic, readonly) std::shared_ptr<nearby::ble::Central> model;
@end

@interface CBAttribute ()
- (instancetype)initWithUUID:(CBUUID*)UUID;
@end

@interface CBService ()
- (instancetype)initStandInWithUUID:(CBUUID*)UUID primary:(BOOL)primary;
- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::Service>)model
                   peripheral:(nullable CBPeripheral*)peripheral;
@property (nonatomic, readonly) std::shared_ptr<nearby::ble::Service> model;
@property (retain, readwrite, nullable) NSArray<CBCharacteristic*>* characteristics;
@end

@interface CBCharacteristic ()
- (instancetype)initStandInWithUUID:(CBUUID*)UUID properties:(CBCharacteristicProperties)properties;
- (void)setStandInProperties:(CBCharacteristicProperties)properties;
- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::Characteristic>)model service:(nullable CBService*)service;
@property (nonatomic, readonly) std::shared_ptr<nearby::ble::Characteristic> model;
@property (retain, readwrite, nullable) NSData* value;
@property (readwrite) BOOL isNotifying;
@end

@interface CBMutableCharacteristic ()
@property (nonatomic, readonly) std::shared_ptr<nearby::ble::MutableCharacteristic> standInModel;
@property (retain, readwrite, nullable) NSArray<CBCentral*>* subscribedCentrals;
@end

@interface CBMutableService ()
@property (nonatomic, readonly) std::shared_ptr<nearby::ble::MutableService> standInModel;
@end

@interface CBATTRequest ()
- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::AttRequest>)model
                      central:(CBCentral*)central
               characteristic:(CBCharacteristic*)characteristic
                        batch:(std::shared_ptr<int>)batch
                        first:(BOOL)first;
@property (nonatomic, readonly) std::shared_ptr<nearby::ble::AttRequest> model;
// Shared by the requests of one batch: 0 while unanswered.
@property (nonatomic, readonly) std::shared_ptr<int> batch;
@property (nonatomic, readonly) BOOL first;
@end

@interface CBPeripheral ()
- (instancetype)initWithModel:(std::shared_ptr<nearby::ble::Peripheral>)model
                        queue:(std::shared_ptr<nearby::cbstandin::DelegateQueue>)queue
                      misuses:(std::shared_ptr<nearby::cbstandin::Misuses>)misuses;
@property (nonatomic, readonly) std::shared_ptr<nearby::ble::Peripheral> model;
- (void)setStandInServices:(nullable NSArray<CBService*>*)services;
@end

NS_ASSUME_NONNULL_END
