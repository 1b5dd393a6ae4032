#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "backends/simulated/delay_line.hpp"
#include "backends/simulated/medium.hpp"
#include "backends/simulated/simulated_host.hpp"
#include "common/seeded_random.hpp"
#include "loop/main_loop.hpp"

namespace nearby::sim {

// Sees what the air carries, as it carries it; for traces and benchmarks of a room. Nothing it
// does changes the traffic.
class AirObserver {
 public:
  virtual ~AirObserver() = default;
  virtual void connecting(ConnectionId, const HostAddress& /*central*/, const HostAddress& /*peripheral*/) {}
  // The peripheral's answer to the attempt, as it reaches the central.
  virtual void established(ConnectionId, bool /*accepted*/) {}
  virtual void delivered(ConnectionId, const CentralMessage&) {}
  virtual void delivered(ConnectionId, const PeripheralMessage&) {}
  // Either side closed the connection, or it broke.
  virtual void closed(ConnectionId) {}
};

// The radio space shared by simulated hosts of one process, all on one MainLoop: it carries
// advertisements to scanning centrals and the traffic of every connection, each delivery one
// latency later and in order. It only routes; what each host's stack does is in its managers.
//
// What it models of the link layer, as a room of hosts needs it (docs/simulated-air.md gives the
// sources):
// - every advertising event comes a pseudo-random 0 to 10 ms (advDelay, Bluetooth Core Vol 6,
//   Part B, 4.4.2.2.1) after its interval, so advertisers never stay in step;
// - the scanners that hear one event answer it in no fixed order: which of several initiators
//   gets its connection request in first is down to radio timing, not to their addresses;
// - an advertiser leaves the advertising state on a connection request (Vol 6, Part B, 4.4.2),
//   so it takes one new connection per advertising event; hosts advertise again at once, so
//   connections to one peripheral are set up one after the other, each one latency plus a fresh
//   advDelay after the one before;
// - a controller without a link left does not advertise (SimulatedHost::ControllerLimits).
class SimulatedAir final : public Medium {
 public:
  // Host addresses and peer identifiers come from a generator seeded with `seed`, so the same
  // seed gives the same run.
  explicit SimulatedAir(MainLoop& loop, std::uint64_t seed = 1)
      : loop_(loop), random_(seededRandom(seed)), timing_(seed ^ timingSeed) {}
  ~SimulatedAir() override;
  SimulatedAir(const SimulatedAir&) = delete;
  SimulatedAir& operator=(const SimulatedAir&) = delete;

  SimulatedHost& addHost(std::string name);
  // The host vanishes: its peers see its connections drop at once. Objects its managers handed
  // out stay safe to use; they just no longer reach anything.
  void removeHost(SimulatedHost& host);

  // Period of the advertisements every advertising host sends (default 0.5 s).
  void setAdvertisingInterval(double seconds);
  // Longest advDelay drawn for each advertising event (default 0.010 s, the link layer's); 0
  // keeps events exactly one interval apart, for tests that place discoveries at exact times.
  void setAdvertisingDelay(double longest) { longestAdvertisingDelay_ = longest; }
  // One-way delay of every delivery (default 0.01 s); applies to what is sent afterwards.
  void setLatency(double seconds) { latency_ = seconds; }
  double advertisingInterval() const { return advertisingInterval_; }

  // Breaks every connection between the two hosts at once, in both directions, as a lost link.
  void dropConnections(const SimulatedHost& first, const SimulatedHost& second);
  // Not owned; none by default. Must outlive the air or be cleared first.
  void setObserver(AirObserver* observer) { observer_ = observer; }
  // Open and pending connections, for tests.
  std::size_t connectionCount() const { return links_.size(); }

  double latency() const override { return latency_; }
  void advertise(const HostAddress& host, std::optional<ble::AdvertisementData> data) override;
  ConnectionId connect(const HostAddress& central, const HostAddress& peripheral,
                       const ConnectRequest& request) override;
  void send(ConnectionId id, CentralMessage message) override;
  void send(ConnectionId id, PeripheralMessage message) override;
  void disconnect(ConnectionId id) override;

 private:
  struct Link {
    HostAddress central;
    HostAddress peripheral;
    bool open = false;
  };
  struct Advertiser {
    ble::AdvertisementData data;
    std::unique_ptr<Timer> timer;
    // When the next connection to it can be set up.
    double nextAccept = 0;
  };
  // The air's timing draws come from a source of their own, so that they leave the addresses and
  // identifiers a seed gives unchanged.
  static constexpr std::uint64_t timingSeed = 0x9e3779b97f4a7c15ull;

  CentralEndpoint* centralAt(const HostAddress& address) const;
  PeripheralEndpoint* peripheralAt(const HostAddress& address) const;
  void establish(ConnectionId id, ConnectRequest request);
  void startAdvertisingTimer(const HostAddress& host, Advertiser& advertiser);
  // A fresh advDelay, in seconds.
  double advertisingDelay();
  void broadcast(const HostAddress& from);
  // Drops the link from the routing and tells both ends now.
  void breakLink(ConnectionId id);

  MainLoop& loop_;
  SecureRandom random_;
  std::mt19937_64 timing_;
  AirObserver* observer_ = nullptr;
  double latency_ = 0.01;
  double advertisingInterval_ = 0.5;
  double longestAdvertisingDelay_ = 0.010;
  DelayLine deliveries_{loop_};
  std::map<ConnectionId, Link> links_;
  // Connections waiting for their peripheral's next advertising event.
  std::map<ConnectionId, std::unique_ptr<Timer>> pending_;
  ConnectionId nextConnection_ = 1;
  std::map<HostAddress, Advertiser> advertisers_;
  // Last, so hosts go first and find the routing still intact.
  std::map<HostAddress, std::unique_ptr<SimulatedHost>> hosts_;
};

}  // namespace nearby::sim
