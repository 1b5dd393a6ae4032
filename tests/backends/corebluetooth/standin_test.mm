// The CoreBluetooth backend over the CoreBluetooth stand-in on virtual time.
#import <CoreBluetooth/CoreBluetooth.h>

#include <gtest/gtest.h>

TEST(CoreBluetoothStandIn, Placeholder) {
  CBUUID* uuid = [CBUUID UUIDWithString:@"180d"];
  EXPECT_STREQ(uuid.UUIDString.UTF8String, "180D");
}
