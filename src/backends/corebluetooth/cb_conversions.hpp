#pragma once

// Objective-C++ only: values between Foundation's and CoreBluetooth's types and the platform
// interface's, for both roles.

#import <CoreBluetooth/CoreBluetooth.h>

#include <vector>

#include "platform/ble.hpp"

namespace nearby::corebluetooth {

// Bytes of an NSData, and back.
Bytes bytesOf(NSData* data);
NSData* dataOf(const Bytes& bytes);
CBUUID* cbUuid(const Uuid& uuid);
Uuid uuidOf(CBUUID* uuid);
Uuid uuidOf(NSUUID* uuid);
NSArray<CBUUID*>* cbUuids(const std::vector<Uuid>& uuids);
ble::OptionalError errorOf(NSError* error);

}  // namespace nearby::corebluetooth
