#pragma once

#include "CBDefines.h"

NS_ASSUME_NONNULL_BEGIN

typedef NS_ENUM(NSInteger, CBManagerState) {
  CBManagerStateUnknown = 0,
  CBManagerStateResetting,
  CBManagerStateUnsupported,
  CBManagerStateUnauthorized,
  CBManagerStatePoweredOff,
  CBManagerStatePoweredOn,
};

typedef NS_ENUM(NSInteger, CBManagerAuthorization) {
  CBManagerAuthorizationNotDetermined = 0,
  CBManagerAuthorizationRestricted,
  CBManagerAuthorizationDenied,
  CBManagerAuthorizationAllowedAlways,
};

// What both managers share.
@interface CBManager : NSObject

- (instancetype)init NS_UNAVAILABLE;

@property (nonatomic, assign, readonly) CBManagerState state;
@property (class, nonatomic, assign, readonly) CBManagerAuthorization authorization;

@end

NS_ASSUME_NONNULL_END
