/*
 * Fetches the whole object tree with one asynchronous call and gives the caller either the decoded
 * map or an error.
 */
#include "backends/bluez/bluez_object_manager_proxy.hpp"

#include "backends/bluez/bluez_stack.hpp"

namespace nearby::bluez {

void BluezObjectManagerProxy::getManagedObjects(OnReply<ManagedObjects> done) {
  stack_.call("/", interface::objectManager, "GetManagedObjects", noArguments,
              [done = std::move(done)](sdbus::MethodReply* reply, const sdbus::Error* error) {
                if (!reply) {
                  done(busErrorOf(error));
                  return;
                }
                ManagedObjects objects;
                try {
                  *reply >> objects;
                } catch (const sdbus::Error& unreadable) {
                  done(BusError{unreadableReply, unreadable.getMessage()});
                  return;
                }
                // Outside the try, so that an sdbus::Error thrown by done is not taken for an
                // unreadable reply and done called twice.
                done(std::move(objects));
              });
}

}  // namespace nearby::bluez
