#pragma once

#include <functional>
#include <memory>

#include <sdbus-c++/sdbus-c++.h>
#include <asio.hpp>

namespace nearby::bluez {

// Drives one sdbus-c++ connection from the Asio loop, without a thread of its own: each turn
// processes every pending message, then waits on the bus fd (readable, and writable when
// output is queued) and on the bus's next timeout. The fd belongs to the connection and is
// only borrowed here. After a call made outside a bus callback, kick() so that the new output
// and the new timeout are waited for.
class BusPump {
 public:
  // `onFailure` runs (posted, once) when the connection breaks.
  BusPump(asio::io_context& context, sdbus::IConnection& connection, std::function<void()> onFailure);
  ~BusPump();
  BusPump(const BusPump&) = delete;
  BusPump& operator=(const BusPump&) = delete;

  void kick();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nearby::bluez
