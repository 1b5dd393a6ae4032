#pragma once

// Our advertisement as bluetoothd sees it: an org.bluez.LEAdvertisement1 object we export.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "common/uuid.hpp"

namespace nearby::bluez {

class BluezLeAdvertisement {
 public:
  // A connectable advertisement of `serviceUuids`; null when the bus refuses it. `onRelease`
  // runs when bluetoothd drops it (its adapter went).
  static std::unique_ptr<BluezLeAdvertisement> exportOn(sdbus::IConnection& connection, const std::string& path,
                                                        const std::vector<Uuid>& serviceUuids,
                                                        std::function<void()> onRelease);
  BluezLeAdvertisement(const BluezLeAdvertisement&) = delete;
  BluezLeAdvertisement& operator=(const BluezLeAdvertisement&) = delete;

 private:
  explicit BluezLeAdvertisement(std::unique_ptr<sdbus::IObject> object) : object_(std::move(object)) {}

  std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace nearby::bluez
