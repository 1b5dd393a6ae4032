#pragma once

#include "CBDefines.h"

NS_ASSUME_NONNULL_BEGIN

CB_EXTERN NSString * const CBAdvertisementDataLocalNameKey;
CB_EXTERN NSString * const CBAdvertisementDataServiceUUIDsKey;
CB_EXTERN NSString * const CBAdvertisementDataIsConnectable;

NS_ASSUME_NONNULL_END
