#pragma once

#include "CBDefines.h"
#include "CBUUID.h"

NS_ASSUME_NONNULL_BEGIN

@class CBPeripheral, CBCentral, CBCharacteristic, CBDescriptor;

@interface CBAttribute : NSObject

- (instancetype)init NS_UNAVAILABLE;

@property (readonly, nonatomic) CBUUID *UUID;

@end

typedef NS_OPTIONS(NSUInteger, CBCharacteristicProperties) {
  CBCharacteristicPropertyBroadcast = 0x01,
  CBCharacteristicPropertyRead = 0x02,
  CBCharacteristicPropertyWriteWithoutResponse = 0x04,
  CBCharacteristicPropertyWrite = 0x08,
  CBCharacteristicPropertyNotify = 0x10,
  CBCharacteristicPropertyIndicate = 0x20,
  CBCharacteristicPropertyAuthenticatedSignedWrites = 0x40,
  CBCharacteristicPropertyExtendedProperties = 0x80,
  CBCharacteristicPropertyNotifyEncryptionRequired = 0x100,
  CBCharacteristicPropertyIndicateEncryptionRequired = 0x200,
};

typedef NS_OPTIONS(NSUInteger, CBAttributePermissions) {
  CBAttributePermissionsReadable = 0x01,
  CBAttributePermissionsWriteable = 0x02,
  CBAttributePermissionsReadEncryptionRequired = 0x04,
  CBAttributePermissionsWriteEncryptionRequired = 0x08,
};

// A service of a peripheral.
@interface CBService : CBAttribute

@property (weak, readonly, nonatomic) CBPeripheral *peripheral;
@property (readonly, nonatomic) BOOL isPrimary;
@property (retain, readonly, nullable) NSArray<CBService *> *includedServices;
@property (retain, readonly, nullable) NSArray<CBCharacteristic *> *characteristics;

@end

// A service the local peripheral manager publishes.
@interface CBMutableService : CBService

@property (retain, readwrite, nullable) NSArray<CBService *> *includedServices;
@property (retain, readwrite, nullable) NSArray<CBCharacteristic *> *characteristics;

- (instancetype)initWithType:(CBUUID *)UUID primary:(BOOL)isPrimary NS_DESIGNATED_INITIALIZER;

@end

// A characteristic of a remote peripheral's service.
@interface CBCharacteristic : CBAttribute

@property (weak, readonly, nonatomic) CBService *service;
@property (readonly, nonatomic) CBCharacteristicProperties properties;
@property (retain, readonly, nullable) NSData *value;
@property (retain, readonly, nullable) NSArray<CBDescriptor *> *descriptors;
@property (readonly) BOOL isNotifying;

@end

// A characteristic the local peripheral manager publishes.
@interface CBMutableCharacteristic : CBCharacteristic

@property (assign, readwrite, nonatomic) CBAttributePermissions permissions;
@property (retain, readonly, nullable) NSArray<CBCentral *> *subscribedCentrals;
@property (assign, readwrite, nonatomic) CBCharacteristicProperties properties;
@property (retain, readwrite, nullable) NSData *value;
@property (retain, readwrite, nullable) NSArray<CBDescriptor *> *descriptors;

- (instancetype)initWithType:(CBUUID *)UUID
                  properties:(CBCharacteristicProperties)properties
                       value:(nullable NSData *)value
                 permissions:(CBAttributePermissions)permissions NS_DESIGNATED_INITIALIZER;

@end

@interface CBDescriptor : CBAttribute
@end

NS_ASSUME_NONNULL_END
