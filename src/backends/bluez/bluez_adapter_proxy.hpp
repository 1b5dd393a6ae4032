#pragma once

// org.bluez.Adapter1 of one adapter: discovery.

#include <string>
#include <vector>

#include "backends/bluez/bluez_call.hpp"
#include "common/uuid.hpp"

namespace nearby::bluez {

class BluezStack;

struct DiscoveryFilter {
  // Devices advertising one of these; any device when empty.
  std::vector<Uuid> serviceUuids;
  std::string transport = "le";
  bool duplicateData = true;
};

class BluezAdapterProxy {
 public:
  BluezAdapterProxy(BluezStack& stack, std::string path) : stack_(stack), path_(std::move(path)) {}

  void setDiscoveryFilter(const DiscoveryFilter& filter, OnReply<> done);
  void startDiscovery(OnReply<> done);
  void stopDiscovery(OnReply<> done);
  void removeDevice(const std::string& devicePath, OnReply<> done);

 private:
  BluezStack& stack_;
  std::string path_;
};

}  // namespace nearby::bluez
