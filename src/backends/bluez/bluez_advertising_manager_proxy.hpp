#pragma once

// org.bluez.LEAdvertisingManager1 of one adapter: our advertisement.

#include <string>

#include "backends/bluez/bluez_call.hpp"

namespace nearby::bluez {

class BluezStack;

class BluezAdvertisingManagerProxy {
 public:
  BluezAdvertisingManagerProxy(BluezStack& stack, std::string adapterPath)
      : stack_(stack), path_(std::move(adapterPath)) {}

  // Answers once the kernel has taken the advertisement.
  void registerAdvertisement(const std::string& path, OnReply<> done);
  void unregisterAdvertisement(const std::string& path, OnReply<> done);

 private:
  BluezStack& stack_;
  std::string path_;
};

}  // namespace nearby::bluez
