#pragma once

// org.bluez.Device1 of one remote device: the link to it.

#include <chrono>
#include <string>

#include "backends/bluez/bluez_call.hpp"

namespace nearby::bluez {

class BluezStack;

class BluezDeviceProxy {
 public:
  BluezDeviceProxy(BluezStack& stack, std::string path) : stack_(stack), path_(std::move(path)) {}

  // Answers once ATT is up, or at once when the device is connected already.
  void connect(std::chrono::milliseconds timeout, OnReply<> done);
  // With no link, answers at once and no Connected change follows.
  void disconnect(std::chrono::milliseconds timeout, OnReply<> done);
  // The device's Connected property as bluetoothd has it now; a value that is not a boolean
  // reads as false.
  void readConnected(OnReply<bool> done);

 private:
  BluezStack& stack_;
  std::string path_;
};

}  // namespace nearby::bluez
