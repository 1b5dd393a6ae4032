#pragma once

#include "CBDefines.h"
#include "CBError.h"
#include "CBManager.h"

NS_ASSUME_NONNULL_BEGIN

@class CBATTRequest, CBCentral, CBCharacteristic, CBMutableCharacteristic, CBMutableService, CBService;
@protocol CBPeripheralManagerDelegate;

CB_EXTERN NSString * const CBPeripheralManagerOptionShowPowerAlertKey;

@interface CBPeripheralManager : CBManager

@property (nonatomic, weak, nullable) id<CBPeripheralManagerDelegate> delegate;
@property (nonatomic, assign, readonly) BOOL isAdvertising;

- (instancetype)init;
- (instancetype)initWithDelegate:(nullable id<CBPeripheralManagerDelegate>)delegate
                           queue:(nullable dispatch_queue_t)queue;
- (instancetype)initWithDelegate:(nullable id<CBPeripheralManagerDelegate>)delegate
                           queue:(nullable dispatch_queue_t)queue
                         options:(nullable NSDictionary<NSString *, id> *)options NS_DESIGNATED_INITIALIZER;

- (void)startAdvertising:(nullable NSDictionary<NSString *, id> *)advertisementData;
- (void)stopAdvertising;
- (void)addService:(CBMutableService *)service;
- (void)removeService:(CBMutableService *)service;
- (void)removeAllServices;
- (void)respondToRequest:(CBATTRequest *)request withResult:(CBATTError)result;
- (BOOL)updateValue:(NSData *)value
       forCharacteristic:(CBMutableCharacteristic *)characteristic
    onSubscribedCentrals:(nullable NSArray<CBCentral *> *)centrals;

@end

@protocol CBPeripheralManagerDelegate <NSObject>

@required
- (void)peripheralManagerDidUpdateState:(CBPeripheralManager *)peripheral;

@optional
- (void)peripheralManagerDidStartAdvertising:(CBPeripheralManager *)peripheral error:(nullable NSError *)error;
- (void)peripheralManager:(CBPeripheralManager *)peripheral didAddService:(CBService *)service error:(nullable NSError *)error;
- (void)peripheralManager:(CBPeripheralManager *)peripheral
                          central:(CBCentral *)central
    didSubscribeToCharacteristic:(CBCharacteristic *)characteristic;
- (void)peripheralManager:(CBPeripheralManager *)peripheral
                              central:(CBCentral *)central
    didUnsubscribeFromCharacteristic:(CBCharacteristic *)characteristic;
- (void)peripheralManager:(CBPeripheralManager *)peripheral didReceiveWriteRequests:(NSArray<CBATTRequest *> *)requests;
- (void)peripheralManagerIsReadyToUpdateSubscribers:(CBPeripheralManager *)peripheral;

@end

NS_ASSUME_NONNULL_END
