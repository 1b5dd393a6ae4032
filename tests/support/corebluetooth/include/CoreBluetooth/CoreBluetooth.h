// Declarations of the part of Apple's CoreBluetooth framework the helper uses, written from
// Apple's public API reference so that the backend builds and runs against a stand-in on Linux.
// Names, types, nullability and generics follow the documented Objective-C interface.
#pragma once

#import <Foundation/Foundation.h>

#include "CBDefines.h"
#include "CBUUID.h"
#include "CBError.h"
#include "CBManager.h"
#include "CBPeer.h"
#include "CBAttribute.h"
#include "CBATTRequest.h"
#include "CBAdvertisementData.h"
#include "CBCentralManager.h"
#include "CBPeripheral.h"
#include "CBPeripheralManager.h"
