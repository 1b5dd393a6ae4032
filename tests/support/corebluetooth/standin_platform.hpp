#pragma once

// The CoreBluetooth backend over the CoreBluetooth stand-in, which runs on a simulated host: the
// platform a radio under test sees when it runs "on CoreBluetooth" on Linux.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::cbstandin {

// Uses of the CoreBluetooth API that Apple's documentation rules out, as the stand-in saw them:
// calls off the manager's queue, a second answer to a batch of write requests, an answer given
// with a request other than the batch's first, and the like. Tests expect none.
struct Misuses {
  std::vector<std::string> reports;
};

// CBUUID objects of the stand-in alive now (each advertisement report hands out new ones).
std::int64_t liveStandInUuids();

// Who serves the main dispatch queue: the loop the tests drive (virtual time), which the stand-in
// then asks to drain it after each delivery, or libdispatch itself, as on a Mac (the helper's
// dispatch loop).
enum class MainQueue { servedByLoop, servedByDispatch };

// Managers made here are CoreBluetooth managers of the backend, and the stand-in behind them runs
// on `model` (a simulated host). The main dispatch queue is served from `loop`.
class StandInPlatform final : public ble::Platform {
 public:
  StandInPlatform(MainLoop& loop, ble::Platform& model, MainQueue mainQueue = MainQueue::servedByLoop);
  ~StandInPlatform() override;

  std::unique_ptr<ble::CentralManager> makeCentralManager(std::weak_ptr<ble::CentralManagerDelegate> delegate,
                                                          ble::ManagerOptions options) override;
  std::unique_ptr<ble::PeripheralManager> makePeripheralManager(std::weak_ptr<ble::PeripheralManagerDelegate> delegate,
                                                                ble::ManagerOptions options) override;

  const std::vector<std::string>& misuses() const { return misuses_->reports; }

 private:
  MainLoop& loop_;
  ble::Platform& model_;
  MainQueue mainQueue_;
  std::unique_ptr<ble::Platform> backend_;
  std::shared_ptr<Misuses> misuses_ = std::make_shared<Misuses>();
};

}  // namespace nearby::cbstandin
