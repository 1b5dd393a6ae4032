#pragma once

#include "CBDefines.h"

NS_ASSUME_NONNULL_BEGIN

// A 16-, 32- or 128-bit attribute UUID.
@interface CBUUID : NSObject <NSCopying>

@property (nonatomic, readonly) NSData *data;
@property (nonatomic, readonly) NSString *UUIDString;

+ (CBUUID *)UUIDWithString:(NSString *)theString;
+ (CBUUID *)UUIDWithData:(NSData *)theData;
+ (CBUUID *)UUIDWithNSUUID:(NSUUID *)theUUID;

@end

NS_ASSUME_NONNULL_END
