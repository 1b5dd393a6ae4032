#pragma once

// How a stand-in manager finds the simulated host it runs on: the platform sets a host scope
// around the backend's call that creates the manager, as the system's Bluetooth service would be
// found by a real one.

#include <memory>
#include <string>

#include "../standin_platform.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::cbstandin {

struct Host {
  MainLoop& loop;
  ble::Platform& model;
  std::shared_ptr<Misuses> misuses;
  MainQueue mainQueue = MainQueue::servedByLoop;
};

class HostScope {
 public:
  explicit HostScope(Host host);
  ~HostScope();
  HostScope(const HostScope&) = delete;
  HostScope& operator=(const HostScope&) = delete;

  // The host of the innermost scope on this thread, or null.
  static const Host* current();

 private:
  Host host_;
  const Host* outer_;
};

}  // namespace nearby::cbstandin
