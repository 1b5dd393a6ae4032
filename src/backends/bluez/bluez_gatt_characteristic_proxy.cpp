/*
 * Sends our GATT client's subscription and write calls for one remote characteristic through the
 * stack; `done` learns only success or an error.
 */
#include "backends/bluez/bluez_gatt_characteristic_proxy.hpp"

#include "backends/bluez/bluez_stack.hpp"

namespace nearby::bluez {

void BluezGattCharacteristicProxy::startNotify(OnReply<> done) {
  stack_.call(path_, interface::gattCharacteristic, "StartNotify", noArguments, replyWithoutValue(std::move(done)));
}

void BluezGattCharacteristicProxy::stopNotify(OnReply<> done) {
  stack_.call(path_, interface::gattCharacteristic, "StopNotify", noArguments, replyWithoutValue(std::move(done)));
}

void BluezGattCharacteristicProxy::writeValue(const Bytes& value, ClientWrite kind, OnReply<> done) {
  // bluetoothd chooses the ATT operation by this option: the peer acknowledges a request but not a
  // command.
  const std::map<std::string, sdbus::Variant> options{
      {"type", sdbus::Variant(std::string(kind == ClientWrite::request ? "request" : "command"))}};
  // The lambda holds its own copies, so `value` need not outlive this function.
  stack_.call(
      path_, interface::gattCharacteristic, "WriteValue",
      [value, options](sdbus::MethodCall& call) { call << value << options; }, replyWithoutValue(std::move(done)));
}

}  // namespace nearby::bluez
