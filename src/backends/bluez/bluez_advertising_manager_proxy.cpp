/*
 * Registers and withdraws an advertisement object with one adapter's advertising manager, passing
 * the object's path over D-Bus and returning only success or an error.
 */
#include "backends/bluez/bluez_advertising_manager_proxy.hpp"

#include "backends/bluez/bluez_stack.hpp"

namespace nearby::bluez {

void BluezAdvertisingManagerProxy::registerAdvertisement(const std::string& path, OnReply<> done) {
  // BlueZ expects an options dictionary after the path, so an empty one is sent.
  stack_.call(
      path_, interface::advertisingManager, "RegisterAdvertisement",
      [path](sdbus::MethodCall& call) { call << sdbus::ObjectPath(path) << std::map<std::string, sdbus::Variant>{}; },
      replyWithoutValue(std::move(done)));
}

void BluezAdvertisingManagerProxy::unregisterAdvertisement(const std::string& path, OnReply<> done) {
  stack_.call(
      path_, interface::advertisingManager, "UnregisterAdvertisement",
      [path](sdbus::MethodCall& call) { call << sdbus::ObjectPath(path); }, replyWithoutValue(std::move(done)));
}

}  // namespace nearby::bluez
