/*
 * Turns link operations on one remote device into D-Bus calls made through the stack, whose
 * outcome comes back later through the caller's `done`.
 */
#include "backends/bluez/bluez_device_proxy.hpp"

#include "backends/bluez/bluez_stack.hpp"

namespace nearby::bluez {

void BluezDeviceProxy::connect(std::chrono::milliseconds timeout, OnReply<> done) {
  stack_.call(path_, interface::device, "Connect", noArguments, replyWithoutValue(std::move(done)), timeout);
}

void BluezDeviceProxy::disconnect(std::chrono::milliseconds timeout, OnReply<> done) {
  stack_.call(path_, interface::device, "Disconnect", noArguments, replyWithoutValue(std::move(done)), timeout);
}

void BluezDeviceProxy::readConnected(OnReply<bool> done) {
  stack_.call(
      path_, interface::properties, "Get",
      [](sdbus::MethodCall& call) { call << std::string(interface::device) << std::string("Connected"); },
      [done = std::move(done)](sdbus::MethodReply* reply, const sdbus::Error* error) {
        // A null reply means the call itself failed, which reaches the caller as an error and not
        // as false.
        if (!reply) {
          done(busErrorOf(error));
          return;
        }
        bool connected = false;
        try {
          sdbus::Variant value;
          *reply >> value;
          // If the reply cannot be unpacked, this assignment is skipped and the answer stays
          // false.
          connected = value.containsValueOfType<bool>() && value.get<bool>();
        } catch (const sdbus::Error&) {
        }
        done(connected);
      });
}

}  // namespace nearby::bluez
