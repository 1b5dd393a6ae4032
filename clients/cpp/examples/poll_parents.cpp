// Two parents driven by one poll() loop of the application's own:
//   poll_parents [HELPER]   (NEARBY_SIMULATED_AIR=DIR in the environment for a simulated air)
// The same pattern serves epoll and kqueue: wait on descriptors(), then step().

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "parents.hpp"

int main(int argc, char** argv) {
  auto parents = startParents(argc > 1 ? argv[1] : "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto finished = [&parents] { return parentsFinished(parents); };
  while (!finished() && std::chrono::steady_clock::now() < deadline) {
    // Taken afresh each round: input is waited on for writing only while commands wait.
    std::vector<pollfd> entries;
    std::vector<nearby::NearbyClient*> owners;
    for (auto& parent : parents) {
      for (const auto& descriptor : parent->client->descriptors()) {
        short events = static_cast<short>((descriptor.read ? POLLIN : 0) | (descriptor.write ? POLLOUT : 0));
        entries.push_back({descriptor.fd, events, 0});
        owners.push_back(parent->client.get());
      }
    }
    if (::poll(entries.data(), entries.size(), 1000) < 0) continue;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // A client with several ready descriptors is stepped once; a step handles them all.
      if (entries[i].revents != 0 && (i == 0 || owners[i] != owners[i - 1] || entries[i - 1].revents == 0)) {
        owners[i]->step();
      }
    }
  }
  return finishParents(parents) ? 0 : 1;
}
