#include "backends/corebluetooth/corebluetooth_platform.hpp"

#include "backends/corebluetooth/cb_managers.hpp"

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#endif

namespace nearby {
namespace {

// The managers call their delegates on the main queue, which nothing serves while the main thread
// runs the helper's loop: the loop lets the main run loop drain it at short intervals. (The main
// queue's wakeup is a Mach port the loop cannot watch.)
#ifdef __APPLE__
class MainQueuePump {
 public:
  explicit MainQueuePump(MainLoop& loop)
      : timer_(loop.startTimer(interval, true, [] { CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0, true); })) {}

 private:
  static constexpr double interval = 0.005;
  std::unique_ptr<Timer> timer_;
};
#else
// Off Apple platforms the backend runs on the tests' stand-in, whose loop serves the main queue.
class MainQueuePump {
 public:
  explicit MainQueuePump(MainLoop&) {}
};
#endif

class CoreBluetoothPlatform final : public ble::Platform {
 public:
  explicit CoreBluetoothPlatform(MainLoop& loop) : loop_(loop), pump_(loop) {}

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions options) override {
    return corebluetooth::makeCentralManager(loop_, std::move(delegate), options);
  }
  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                                ble::ManagerOptions options) override {
    return corebluetooth::makePeripheralManager(loop_, std::move(delegate), options);
  }

 private:
  MainLoop& loop_;
  MainQueuePump pump_;
};

}  // namespace

std::unique_ptr<ble::Platform> makeCoreBluetoothPlatform(MainLoop& loop) {
  return std::make_unique<CoreBluetoothPlatform>(loop);
}

}  // namespace nearby
