#pragma once

// A remote central connected to our GATT server.

#include <cstdint>
#include <string>

#include "backends/bluez/bluez_mapping.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {

class BluezRemoteCentral final : public ble::Central {
 public:
  BluezRemoteCentral(Uuid identifier, std::string devicePath)
      : identifier_(identifier), devicePath_(std::move(devicePath)) {}

  Uuid identifier() const override { return identifier_; }
  // Known from the central's first write or subscription; the ATT default before that.
  std::size_t maximumUpdateValueLength() const override;

  const std::string& devicePath() const { return devicePath_; }
  void setMtu(std::uint16_t mtu) { mtu_ = mtu; }

 private:
  Uuid identifier_;
  std::string devicePath_;
  std::uint16_t mtu_ = attDefaultMtu;
};

}  // namespace nearby::bluez
