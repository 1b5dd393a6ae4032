#pragma once

#include <filesystem>
#include <memory>

#include "backends/simulated/simulated_host.hpp"
#include "backends/simulated/socket_air.hpp"
#include "loop/asio_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::sim {

// The Bluetooth LE platform of a helper on a simulated air shared with other processes: one
// simulated host whose traffic goes through the socket air rooted at `directory`.
class SocketAirPlatform final : public ble::Platform {
 public:
  // The loop must outlive the platform and every manager it makes.
  SocketAirPlatform(AsioLoop& loop, std::filesystem::path directory);
  // Timers and tasks on `loop`, sockets on `sockets` (whose completions run on `loop`).
  SocketAirPlatform(MainLoop& loop, LoopSockets& sockets, std::filesystem::path directory);
  // The same with sockets of its own (a ThreadedSockets for a loop that cannot wait on them).
  SocketAirPlatform(MainLoop& loop, std::unique_ptr<LoopSockets> sockets, std::filesystem::path directory);
  ~SocketAirPlatform() override;
  SocketAirPlatform(const SocketAirPlatform&) = delete;
  SocketAirPlatform& operator=(const SocketAirPlatform&) = delete;

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions options) override;
  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                                ble::ManagerOptions options) override;

  SocketAir& air() { return *air_; }
  SimulatedHost& host() { return *host_; }

 private:
  std::unique_ptr<LoopSockets> ownSockets_;  // first made, last gone
  std::unique_ptr<SocketAir> air_;
  std::unique_ptr<SimulatedHost> host_;
};

}  // namespace nearby::sim
