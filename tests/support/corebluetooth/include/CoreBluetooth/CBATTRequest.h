#pragma once

#include "CBDefines.h"

NS_ASSUME_NONNULL_BEGIN

@class CBCentral, CBCharacteristic;

// A read or write request of a remote central.
@interface CBATTRequest : NSObject

- (instancetype)init NS_UNAVAILABLE;

@property (readonly, nonatomic) CBCentral *central;
@property (readonly, nonatomic) CBCharacteristic *characteristic;
@property (readonly, nonatomic) NSUInteger offset;
@property (readwrite, copy, nullable) NSData *value;

@end

NS_ASSUME_NONNULL_END
