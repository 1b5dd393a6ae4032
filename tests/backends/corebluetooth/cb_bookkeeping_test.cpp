// The CoreBluetooth backend's portable part: raw value conversions and write-request batches.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backends/corebluetooth/cb_bookkeeping.hpp"

namespace nearby::corebluetooth {
namespace {

// Short forms of 4 or 8 hex digits fill the front of the Bluetooth base UUID, and the result is in
// upper case: fee0 becomes 0000FEE0-0000-1000-8000-00805F9B34FB. Other lengths, a non-hex digit
// such as G, and 32 digits without hyphens give no value.
TEST(CoreBluetoothConversions, AttributeTextOfEveryLength) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"180D", "0000180D-0000-1000-8000-00805F9B34FB"},
      {"fee0", "0000FEE0-0000-1000-8000-00805F9B34FB"},
      {"1234ABCD", "1234ABCD-0000-1000-8000-00805F9B34FB"},
      {"6E400001-B5A3-F393-E0A9-E50E24DCCA9E", "6E400001-B5A3-F393-E0A9-E50E24DCCA9E"},
      {"18G0", std::nullopt},
      {"123", std::nullopt},
      {"123456", std::nullopt},
      {"", std::nullopt},
      {"6E400001B5A3F393E0A9E50E24DCCA9E", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = uuidFromAttributeText(c.text);
    // Has to be an ASSERT: past it, a parsed value implies an expected one, so dereferencing
    // c.expected below is valid.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(parsed->text(), *c.expected) << c.text;
    }
  }
}

TEST(CoreBluetoothConversions, ManagerAndPeripheralStates) {
  // Raw values outside 0 to 5, on either side, map to unknown instead of being cast to a state
  // that does not exist.
  const std::vector<std::pair<long, ble::ManagerState>> managers = {
      {0, ble::ManagerState::unknown},      {1, ble::ManagerState::resetting},  {2, ble::ManagerState::unsupported},
      {3, ble::ManagerState::unauthorized}, {4, ble::ManagerState::poweredOff}, {5, ble::ManagerState::poweredOn},
      {6, ble::ManagerState::unknown},      {-1, ble::ManagerState::unknown},
  };
  for (const auto& [raw, state] : managers) EXPECT_EQ(managerStateFromRaw(raw), state) << raw;
  // There is no unknown state for a peripheral, so an unexpected raw value such as 9 counts as
  // disconnected.
  const std::vector<std::pair<long, ble::PeripheralState>> peripherals = {
      {0, ble::PeripheralState::disconnected}, {1, ble::PeripheralState::connecting},
      {2, ble::PeripheralState::connected},    {3, ble::PeripheralState::disconnecting},
      {9, ble::PeripheralState::disconnected},
  };
  for (const auto& [raw, state] : peripherals) EXPECT_EQ(peripheralStateFromRaw(raw), state) << raw;
}

TEST(CoreBluetoothConversions, WriteTypesResultsAndBits) {
  EXPECT_EQ(writeTypeRaw(ble::WriteType::withResponse), 0);
  EXPECT_EQ(writeTypeRaw(ble::WriteType::withoutResponse), 1);
  EXPECT_EQ(attErrorRaw(ble::AttResult::success), 0x00);
  EXPECT_EQ(attErrorRaw(ble::AttResult::writeNotPermitted), 0x03);
  EXPECT_EQ(attErrorRaw(ble::AttResult::invalidAttributeValueLength), 0x0D);
  EXPECT_EQ(attErrorRaw(ble::AttResult::unlikelyError), 0x0E);
  // Read (0x02), broadcast (0x01) and the encryption bits (0x100, 0x200) are not the radio's.
  EXPECT_EQ(propertiesFromRaw(0x3FF), ble::property::writeWithoutResponse | ble::property::write |
                                          ble::property::notify | ble::property::indicate);
  // Write is 0x08 and notify 0x10, which together make 0x18.
  EXPECT_EQ(propertiesRaw(ble::property::write | ble::property::notify), 0x18u);
  // Only readable (0x01) and writeable (0x02) get through; the other bits of 0xFF are dropped.
  EXPECT_EQ(permissionsRaw(0xFF), 0x03u);
  EXPECT_EQ(permissionsRaw(ble::permission::writeable), 0x02u);
}

TEST(CoreBluetoothConversions, ErrorsNameDomainCodeAndDescription) {
  EXPECT_EQ(errorFrom("CBErrorDomain", 7, "The specified device has disconnected from us.").message,
            "CBErrorDomain 7: The specified device has disconnected from us.");
  // Without a description the colon goes too, leaving no dangling separator.
  EXPECT_EQ(errorFrom("CBATTErrorDomain", 3, "").message, "CBATTErrorDomain 3");
}

// The requests are all alike in content, so a batch can tell them apart only by which object they
// are. A count of 0 gives an empty batch.
std::vector<std::shared_ptr<ble::AttRequest>> batchOf(std::size_t count) {
  std::vector<std::shared_ptr<ble::AttRequest>> batch;
  for (std::size_t i = 0; i < count; ++i) batch.push_back(std::make_shared<ble::AttRequest>());
  return batch;
}

// Answering through one request closes its whole batch, so the platform gets one answer per
// handle. The handles 10 and 20 show which batch each take found.
TEST(RequestBatches, OneAnswerPerBatchThroughAnyOfItsRequests) {
  RequestBatches<int> batches;
  auto first = batchOf(3);
  auto second = batchOf(1);
  batches.add(first, 10);
  batches.add(second, 20);

  EXPECT_EQ(batches.take(first[2]), 10);            // answered through its last request: the first's handle
  EXPECT_EQ(batches.take(first[0]), std::nullopt);  // a second answer is dropped
  EXPECT_EQ(batches.take(first[1]), std::nullopt);
  EXPECT_EQ(batches.take(second[0]), 20);
  EXPECT_EQ(batches.take(std::make_shared<ble::AttRequest>()), std::nullopt);  // never seen
  EXPECT_EQ(batches.openCount(), 0u);
}

// The batches must not keep requests alive: once the block below ends, both requests of the first
// batch are destroyed and only the second batch counts as open.
TEST(RequestBatches, ForgetsBatchesWhoseRequestsAreGone) {
  RequestBatches<int> batches;
  {
    auto dropped = batchOf(2);
    batches.add(dropped, 1);
  }
  auto kept = batchOf(2);
  batches.add(kept, 2);
  EXPECT_EQ(batches.openCount(), 1u);
  kept[0].reset();  // one request still held keeps the batch open
  // An empty batch has no request to be answered through; adding it must not disturb the kept
  // batch, whose handle 2 still comes back through its remaining request.
  batches.add(batchOf(0), 3);
  EXPECT_EQ(batches.take(kept[1]), 2);
}

}  // namespace
}  // namespace nearby::corebluetooth
