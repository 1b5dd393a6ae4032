#pragma once

// org.bluez.GattManager1 of one adapter: our GATT application.

#include <string>

#include "backends/bluez/bluez_call.hpp"

namespace nearby::bluez {

class BluezStack;

class BluezGattManagerProxy {
 public:
  BluezGattManagerProxy(BluezStack& stack, std::string adapterPath) : stack_(stack), path_(std::move(adapterPath)) {}

  // Answers only after bluetoothd has read the application's objects back from us.
  void registerApplication(const std::string& rootPath, OnReply<> done);
  void unregisterApplication(const std::string& rootPath, OnReply<> done);

 private:
  BluezStack& stack_;
  std::string path_;
};

}  // namespace nearby::bluez
