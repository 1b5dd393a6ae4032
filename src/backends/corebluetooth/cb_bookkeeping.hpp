#pragma once

// The CoreBluetooth backend's portable part: conversions between CoreBluetooth's raw values and
// the platform interface's, and the bookkeeping of write-request batches. The Objective-C++
// layer only forwards to CoreBluetooth.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/uuid.hpp"
#include "platform/ble.hpp"

namespace nearby::corebluetooth {

// A CBUUID's UUIDString: 4 or 8 hex digits for Bluetooth SIG short forms, else 36 characters.
std::optional<Uuid> uuidFromAttributeText(std::string_view text);

// CBManagerState's raw value; values this build does not know read as unknown.
ble::ManagerState managerStateFromRaw(long raw);
// CBPeripheralState's raw value.
ble::PeripheralState peripheralStateFromRaw(long raw);
// CBCharacteristicWriteType's raw value.
long writeTypeRaw(ble::WriteType type);
// CBATTError's raw value.
long attErrorRaw(ble::AttResult result);
// CBCharacteristicProperties and CBAttributePermissions share the platform interface's bits; only
// the bits it names pass either way.
std::uint8_t propertiesFromRaw(unsigned long raw);
unsigned long propertiesRaw(std::uint8_t properties);
unsigned long permissionsRaw(std::uint8_t permissions);
// An NSError as the radio sees it.
ble::Error errorFrom(std::string_view domain, long code, std::string_view description);

// Write requests arrive in batches; CoreBluetooth wants exactly one answer per batch, given with
// the batch's first request. The radio may answer through any request of the batch: the first
// answer is passed on with the first request's handle, any later one is dropped. Batches whose
// requests the radio has let go without answering are forgotten.
template <class Handle>
class RequestBatches {
 public:
  void add(const std::vector<std::shared_ptr<ble::AttRequest>>& requests, Handle first) {
    prune();
    Batch batch{{}, std::move(first)};
    for (const auto& request : requests) batch.requests.push_back(request);
    batches_.push_back(std::move(batch));
  }

  // The handle to answer with when `request` belongs to a batch still open; closes that batch.
  std::optional<Handle> take(const std::shared_ptr<ble::AttRequest>& request) {
    for (auto batch = batches_.begin(); batch != batches_.end(); ++batch) {
      bool member = std::any_of(batch->requests.begin(), batch->requests.end(), [&](const auto& weak) {
        return !weak.owner_before(request) && !request.owner_before(weak);
      });
      if (!member) continue;
      Handle handle = std::move(batch->first);
      batches_.erase(batch);
      return handle;
    }
    return std::nullopt;
  }

  std::size_t openCount() const { return batches_.size(); }

 private:
  struct Batch {
    std::vector<std::weak_ptr<ble::AttRequest>> requests;
    Handle first;
  };

  void prune() {
    std::erase_if(batches_, [](const Batch& batch) {
      return std::all_of(batch.requests.begin(), batch.requests.end(), [](const auto& weak) { return weak.expired(); });
    });
  }

  std::vector<Batch> batches_;
};

}  // namespace nearby::corebluetooth
