#pragma once

#include "CBDefines.h"

NS_ASSUME_NONNULL_BEGIN

// A remote device: a peripheral seen by a central, or a central connected to a peripheral.
@interface CBPeer : NSObject <NSCopying>

- (instancetype)init NS_UNAVAILABLE;

@property (readonly, nonatomic) NSUUID *identifier;

@end

// A remote central connected to the local peripheral manager.
@interface CBCentral : CBPeer

@property (readonly, nonatomic) NSUInteger maximumUpdateValueLength;

@end

NS_ASSUME_NONNULL_END
