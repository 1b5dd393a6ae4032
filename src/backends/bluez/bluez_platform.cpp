#include "backends/bluez/bluez_platform.hpp"

#include "backends/bluez/bluez_central_manager.hpp"
#include "backends/bluez/bluez_peripheral_manager.hpp"
#include "backends/bluez/bluez_stack.hpp"

namespace nearby {
namespace {

class BluezPlatform final : public ble::Platform {
 public:
  BluezPlatform(AsioLoop& loop, BluezOptions options) : loop_(loop), options_(std::move(options)) {}

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions) override {
    return std::make_unique<bluez::BluezCentralManager>(stack(), std::move(delegate));
  }

  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                                ble::ManagerOptions) override {
    return std::make_unique<bluez::BluezPeripheralManager>(stack(), std::move(delegate));
  }

 private:
  // Connects to the bus when the first manager is made; later radios share the connection.
  std::shared_ptr<bluez::BluezStack> stack() {
    if (!stack_) stack_ = bluez::BluezStack::create(loop_, options_);
    return stack_;
  }

  AsioLoop& loop_;
  BluezOptions options_;
  std::shared_ptr<bluez::BluezStack> stack_;
};

}  // namespace

std::unique_ptr<ble::Platform> makeBluezPlatform(AsioLoop& loop, BluezOptions options) {
  return std::make_unique<BluezPlatform>(loop, std::move(options));
}

}  // namespace nearby
