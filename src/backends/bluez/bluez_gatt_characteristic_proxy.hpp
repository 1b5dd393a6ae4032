#pragma once

// org.bluez.GattCharacteristic1 of a remote device's characteristic: our GATT client's calls.
// (A remote org.bluez.GattService1 has no method we call: its objects are read from the cache.)

#include <string>

#include "backends/bluez/bluez_call.hpp"
#include "common/bytes.hpp"

namespace nearby::bluez {

class BluezStack;

enum class ClientWrite { request, command };

class BluezGattCharacteristicProxy {
 public:
  BluezGattCharacteristicProxy(BluezStack& stack, std::string path) : stack_(stack), path_(std::move(path)) {}

  // Answers once the peer's CCC descriptor is written, even without a link.
  void startNotify(OnReply<> done);
  void stopNotify(OnReply<> done);
  // A request answers once the peer does; bluetoothd takes one at a time per characteristic.
  void writeValue(const Bytes& value, ClientWrite kind, OnReply<> done);

 private:
  BluezStack& stack_;
  std::string path_;
};

}  // namespace nearby::bluez
