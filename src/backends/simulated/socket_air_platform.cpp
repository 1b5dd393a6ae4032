#include "backends/simulated/socket_air_platform.hpp"

#include <utility>

namespace nearby::sim {

SocketAirPlatform::SocketAirPlatform(AsioLoop& loop, std::filesystem::path directory)
    : SocketAirPlatform(loop, loop, std::move(directory)) {}

SocketAirPlatform::SocketAirPlatform(MainLoop& loop, std::unique_ptr<LoopSockets> sockets,
                                     std::filesystem::path directory)
    : ownSockets_(std::move(sockets)),
      air_(std::make_unique<SocketAir>(loop, *ownSockets_, std::move(directory))),
      host_(std::make_unique<SimulatedHost>(loop, *air_, "helper", fillSecureRandom)) {
  air_->attach(*host_);
}

SocketAirPlatform::SocketAirPlatform(MainLoop& loop, LoopSockets& sockets, std::filesystem::path directory)
    : air_(std::make_unique<SocketAir>(loop, sockets, std::move(directory))),
      host_(std::make_unique<SimulatedHost>(loop, *air_, "helper", fillSecureRandom)) {
  air_->attach(*host_);
}

SocketAirPlatform::~SocketAirPlatform() {
  // The host goes before the air; the air must not reach it meanwhile.
  air_->detach();
  host_.reset();
  air_.reset();
}

std::unique_ptr<ble::CentralManager> SocketAirPlatform::makeCentralManager(
    std::weak_ptr<ble::CentralManagerDelegate> delegate, ble::ManagerOptions options) {
  return host_->makeCentralManager(std::move(delegate), options);
}

std::unique_ptr<ble::PeripheralManager> SocketAirPlatform::makePeripheralManager(
    std::weak_ptr<ble::PeripheralManagerDelegate> delegate, ble::ManagerOptions options) {
  return host_->makePeripheralManager(std::move(delegate), options);
}

}  // namespace nearby::sim
