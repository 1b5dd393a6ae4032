// Two parents driven by one Asio io_context (standalone Asio):
//   asio_parents [HELPER]   (NEARBY_SIMULATED_AIR=DIR in the environment for a simulated air)

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <asio.hpp>

#include "parents.hpp"

// Waits, on the io_context, for what one client waits on and steps it when that is ready.
// Asio gets duplicates of the client's descriptors, which it may close as it likes.
class ClientDriver {
 public:
  ClientDriver(asio::io_context& io, nearby::NearbyClient& client, std::function<void()> stepped)
      : io_(io), client_(client), stepped_(std::move(stepped)) {}

  // Call once to start, and again after queuing commands from outside a handler of this client
  // (inside them, the step that runs them re-arms).
  void arm() {
    // Dropping the descriptors of the last round cancels their waits.
    waits_.clear();
    auto round = ++round_;
    for (const auto& descriptor : client_.descriptors()) {
      auto& wait = waits_.emplace_back(std::make_unique<asio::posix::stream_descriptor>(io_, ::dup(descriptor.fd)));
      wait->async_wait(descriptor.write ? asio::posix::stream_descriptor::wait_write
                                        : asio::posix::stream_descriptor::wait_read,
                       [this, round](const asio::error_code& error) {
                         if (error || round != round_) return;
                         bool running = client_.step();
                         stepped_();
                         if (running) {
                           arm();
                         } else {
                           waits_.clear();
                         }
                       });
    }
  }

 private:
  asio::io_context& io_;
  nearby::NearbyClient& client_;
  std::function<void()> stepped_;
  std::vector<std::unique_ptr<asio::posix::stream_descriptor>> waits_;
  unsigned round_ = 0;
};

int main(int argc, char** argv) {
  auto parents = startParents(argc > 1 ? argv[1] : "");
  asio::io_context io;
  asio::steady_timer deadline(io, std::chrono::seconds(60));
  deadline.async_wait([&io](const asio::error_code& error) {
    if (!error) io.stop();
  });
  auto finished = [&parents] { return parentsFinished(parents); };
  std::vector<std::unique_ptr<ClientDriver>> drivers;
  for (auto& parent : parents) {
    drivers.push_back(std::make_unique<ClientDriver>(io, *parent->client, [&] {
      if (finished()) io.stop();
    }));
    drivers.back()->arm();
  }
  io.run();
  drivers.clear();
  return finishParents(parents) ? 0 : 1;
}
