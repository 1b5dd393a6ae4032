/*
 * Turns discovery requests for one adapter into method calls on its D-Bus object. Each method
 * names the adapter's path and interface, writes its arguments in a lambda and wraps the caller's
 * callback with replyWithoutValue, so only success or an error comes back.
 */
#include "backends/bluez/bluez_adapter_proxy.hpp"

#include "backends/bluez/bluez_stack.hpp"

namespace nearby::bluez {

void BluezAdapterProxy::setDiscoveryFilter(const DiscoveryFilter& filter, OnReply<> done) {
  std::map<std::string, sdbus::Variant> options{
      {"Transport", sdbus::Variant(filter.transport)},
      {"DuplicateData", sdbus::Variant(filter.duplicateData)},
  };
  // With no UUIDs the key is left out altogether, which BlueZ takes as no restriction by service.
  if (!filter.serviceUuids.empty()) {
    std::vector<std::string> uuids;
    for (const auto& uuid : filter.serviceUuids) uuids.push_back(bluezUuidText(uuid));
    options.emplace("UUIDs", sdbus::Variant(uuids));
  }
  // The lambda owns its copy of the options, so the caller's filter may go as soon as this
  // returns.
  stack_.call(
      path_, interface::adapter, "SetDiscoveryFilter", [options](sdbus::MethodCall& call) { call << options; },
      replyWithoutValue(std::move(done)));
}

void BluezAdapterProxy::startDiscovery(OnReply<> done) {
  stack_.call(path_, interface::adapter, "StartDiscovery", noArguments, replyWithoutValue(std::move(done)));
}

void BluezAdapterProxy::stopDiscovery(OnReply<> done) {
  stack_.call(path_, interface::adapter, "StopDiscovery", noArguments, replyWithoutValue(std::move(done)));
}

void BluezAdapterProxy::removeDevice(const std::string& devicePath, OnReply<> done) {
  stack_.call(
      path_, interface::adapter, "RemoveDevice",
      [device = sdbus::ObjectPath(devicePath)](sdbus::MethodCall& call) { call << device; },
      replyWithoutValue(std::move(done)));
}

}  // namespace nearby::bluez
