#pragma once

// org.freedesktop.DBus.ObjectManager at bluetoothd's root: all of its objects at once.

#include "backends/bluez/bluez_call.hpp"
#include "backends/bluez/bluez_objects.hpp"

namespace nearby::bluez {

class BluezStack;

class BluezObjectManagerProxy {
 public:
  explicit BluezObjectManagerProxy(BluezStack& stack) : stack_(stack) {}

  // An answer that cannot be read fails with `unreadableReply`.
  void getManagedObjects(OnReply<ManagedObjects> done);

 private:
  BluezStack& stack_;
};

}  // namespace nearby::bluez
