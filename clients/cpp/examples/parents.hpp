#pragma once

// What the two loop examples share: two parents, "alice" and "bob", each with its own helper,
// that answer every identity request with a proof and are done once each has received the
// other's proof and had its own taken. Only how the clients are driven differs.

#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nearby/client.hpp>

struct Parent {
  std::string name;
  std::unique_ptr<nearby::NearbyClient> client;
  bool identified = false;
  bool answered = false;

  bool done() const { return identified && answered; }
};

inline std::vector<std::unique_ptr<Parent>> startParents(const std::string& helperPath) {
  std::vector<std::unique_ptr<Parent>> parents;
  for (const char* name : {"alice", "bob"}) {
    auto parent = std::make_unique<Parent>();
    parent->name = name;
    nearby::NearbyClient::Options options;
    options.helperPath = helperPath;  // empty: "nearby-helper" from PATH
    parent->client = std::make_unique<nearby::NearbyClient>(options);
    Parent& self = *parent;
    self.client->onEvent([&self](const nearby::Event& event) {
      if (auto request = std::get_if<nearby::IdentityRequestEvent>(&event.details)) {
        // A real parent computes its proof over the challenge with a key of its own.
        self.client->respondAsync(request->id, self.name + " answers " + request->challenge,
                                  [&self](const nearby::Answer& answer) { self.answered |= answer.accepted; });
      } else if (auto identity = std::get_if<nearby::IdentityEvent>(&event.details)) {
        std::cout << self.name << ": device " << identity->deviceId << " proved \"" << identity->payload << "\"\n";
        self.identified = true;
      }
    });
    // The configure is queued once the open's answer has brought the token it must carry.
    self.client->openAsync([&self](const nearby::Answer& answer) {
      if (answer.kind == nearby::Answer::Kind::done) self.client->configureAsync(true, true, {});
    });
    parents.push_back(std::move(parent));
  }
  return parents;
}

// Done when every parent is, or when a helper has ended before its parent was done.
inline bool parentsFinished(const std::vector<std::unique_ptr<Parent>>& parents) {
  bool done = true;
  for (const auto& parent : parents) {
    if (parent->client->exit() && !parent->done()) return true;
    done = done && parent->done();
  }
  return done;
}

// Ends each helper and reports how it ended; true if every parent is done and every helper
// ended normally.
inline bool finishParents(std::vector<std::unique_ptr<Parent>>& parents) {
  using namespace std::chrono_literals;
  bool good = true;
  for (auto& parent : parents) {
    if (!parent->client->exit()) parent->client->endInput();
    auto exit = parent->client->waitForExit(2s);
    if (!parent->done() || !exit || !exit->normal()) {
      std::cerr << parent->name << ": not done; helper " << (exit ? exit->describe() : "still running") << "\n";
      good = false;
    }
  }
  return good;
}
