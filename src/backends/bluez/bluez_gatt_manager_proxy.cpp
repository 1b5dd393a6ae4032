/*
 * Registers and withdraws an exported object tree with one adapter's GATT manager, naming it by
 * its root path.
 */
#include "backends/bluez/bluez_gatt_manager_proxy.hpp"

#include "backends/bluez/bluez_stack.hpp"

namespace nearby::bluez {

void BluezGattManagerProxy::registerApplication(const std::string& rootPath, OnReply<> done) {
  stack_.call(
      path_, interface::gattManager, "RegisterApplication",
      [rootPath](sdbus::MethodCall& call) {
        // The method's signature includes an options dictionary, so an empty one is still sent.
        call << sdbus::ObjectPath(rootPath) << std::map<std::string, sdbus::Variant>{};
      },
      replyWithoutValue(std::move(done)));
}

// `rootPath` must be the one given to registerApplication.
void BluezGattManagerProxy::unregisterApplication(const std::string& rootPath, OnReply<> done) {
  stack_.call(
      path_, interface::gattManager, "UnregisterApplication",
      [rootPath](sdbus::MethodCall& call) { call << sdbus::ObjectPath(rootPath); }, replyWithoutValue(std::move(done)));
}

}  // namespace nearby::bluez
