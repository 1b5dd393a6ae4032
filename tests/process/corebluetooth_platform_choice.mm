// The platform of a helper built for tests: the CoreBluetooth backend over the CoreBluetooth
// stand-in, whose simulated host is on the air shared with other processes.

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/platform_choice.hpp"
#include "backends/simulated/socket_air_platform.hpp"
#include "backends/unsupported/unsupported_platform.hpp"
#include "loop/threaded_sockets.hpp"
#include "support/corebluetooth/standin_platform.hpp"

namespace nearby {
namespace {

class StandInOnSocketAir final : public ble::Platform {
 public:
  // The stand-in delivers on the real main queue, which the helper's dispatch loop serves; the
  // air's sockets wait on a thread of their own and hand their completions to that queue.
  StandInOnSocketAir(HelperLoop& loop, std::filesystem::path directory)
      : model_(loop, std::make_unique<ThreadedSockets>(loop), std::move(directory)),
        platform_(loop, model_, cbstandin::MainQueue::servedByDispatch) {}

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions options) override {
    return platform_.makeCentralManager(std::move(delegate), options);
  }
  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                                ble::ManagerOptions options) override {
    return platform_.makePeripheralManager(std::move(delegate), options);
  }

 private:
  sim::SocketAirPlatform model_;
  cbstandin::StandInPlatform platform_;
};

}  // namespace

std::unique_ptr<ble::Platform> choosePlatform(HelperLoop& loop) {
  const char* directory = std::getenv("NEARBY_SIMULATED_AIR");
  if (directory == nullptr || *directory == '\0') return std::make_unique<UnsupportedPlatform>(loop);
  return std::make_unique<StandInOnSocketAir>(loop, directory);
}

}  // namespace nearby
