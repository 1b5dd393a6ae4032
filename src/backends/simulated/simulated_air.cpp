#include "backends/simulated/simulated_air.hpp"

#include <algorithm>
#include <vector>

namespace nearby::sim {
namespace {
// A repeating timer needs a positive period to ever let virtual time move on.
constexpr double shortestAdvertisingInterval = 0.001;
}  // namespace

SimulatedAir::~SimulatedAir() { hosts_.clear(); }

SimulatedHost& SimulatedAir::addHost(std::string name) {
  auto host = std::make_unique<SimulatedHost>(loop_, *this, std::move(name), random_);
  auto& added = *host;
  hosts_.emplace(added.address(), std::move(host));
  return added;
}

void SimulatedAir::removeHost(SimulatedHost& host) {
  auto found = hosts_.find(host.address());
  if (found == hosts_.end()) return;
  // Out of the routing first, so only its peers hear of the broken links.
  auto removed = std::move(found->second);
  hosts_.erase(found);
  advertisers_.erase(removed->address());
  std::vector<ConnectionId> involved;
  for (const auto& [id, link] : links_) {
    if (link.central == removed->address() || link.peripheral == removed->address()) involved.push_back(id);
  }
  for (auto id : involved) breakLink(id);
}

void SimulatedAir::setAdvertisingInterval(double seconds) {
  advertisingInterval_ = std::max(seconds, shortestAdvertisingInterval);
  for (auto& [address, advertiser] : advertisers_) startAdvertisingTimer(address, advertiser);
}

void SimulatedAir::dropConnections(const SimulatedHost& first, const SimulatedHost& second) {
  std::vector<ConnectionId> between;
  for (const auto& [id, link] : links_) {
    bool forward = link.central == first.address() && link.peripheral == second.address();
    bool backward = link.central == second.address() && link.peripheral == first.address();
    if (forward || backward) between.push_back(id);
  }
  for (auto id : between) breakLink(id);
}

CentralEndpoint* SimulatedAir::centralAt(const HostAddress& address) const {
  auto found = hosts_.find(address);
  return found == hosts_.end() ? nullptr : found->second->centralEndpoint();
}

PeripheralEndpoint* SimulatedAir::peripheralAt(const HostAddress& address) const {
  auto found = hosts_.find(address);
  return found == hosts_.end() ? nullptr : found->second->peripheralEndpoint();
}

void SimulatedAir::advertise(const HostAddress& host, std::optional<ble::AdvertisementData> data) {
  if (!data) {
    advertisers_.erase(host);
    return;
  }
  auto& advertiser = advertisers_[host];
  advertiser.data = std::move(*data);
  startAdvertisingTimer(host, advertiser);
}

double SimulatedAir::advertisingDelay() {
  if (!(longestAdvertisingDelay_ > 0)) return 0;
  return std::uniform_real_distribution<double>(0.0, longestAdvertisingDelay_)(timing_);
}

void SimulatedAir::startAdvertisingTimer(const HostAddress& host, Advertiser& advertiser) {
  // One event at a time: each waits the interval and a fresh advDelay.
  advertiser.timer = loop_.startTimer(advertisingInterval_ + advertisingDelay(), false, [this, host] {
    broadcast(host);
    auto advertiser = advertisers_.find(host);
    if (advertiser != advertisers_.end()) startAdvertisingTimer(host, advertiser->second);
  });
}

void SimulatedAir::broadcast(const HostAddress& from) {
  auto advertiser = advertisers_.find(from);
  if (advertiser == advertisers_.end()) return;
  auto sender = hosts_.find(from);
  // A controller holding all the connections it can is not connectable and does not advertise.
  if (sender != hosts_.end() && sender->second->atConnectionLimit()) return;
  std::vector<CentralEndpoint*> hearing;
  for (const auto& [address, host] : hosts_) {
    if (address == from) continue;
    if (auto* central = host->centralEndpoint()) hearing.push_back(central);
  }
  std::shuffle(hearing.begin(), hearing.end(), timing_);
  // Endpoints only post callbacks, so neither table changes during the walk.
  for (auto* central : hearing) central->advertisementReceived(from, advertiser->second.data);
}

ConnectionId SimulatedAir::connect(const HostAddress& central, const HostAddress& peripheral,
                                   const ConnectRequest& request) {
  auto id = nextConnection_++;
  links_.emplace(id, Link{central, peripheral, false});
  if (observer_) observer_->connecting(id, central, peripheral);
  const double now = loop_.uptime();
  double at = now + latency_;
  if (auto advertiser = advertisers_.find(peripheral); advertiser != advertisers_.end()) {
    // One connection per advertising event: this one waits for the event after the last one taken.
    at = std::max(at, advertiser->second.nextAccept);
    advertiser->second.nextAccept = at + latency_ + advertisingDelay();
  }
  pending_[id] = loop_.startTimer(at - now, false, [this, id, request] { establish(id, request); });
  return id;
}

void SimulatedAir::establish(ConnectionId id, ConnectRequest request) {
  pending_.erase(id);  // the loop copes with a timer that ends itself
  auto link = links_.find(id);
  if (link == links_.end()) return;  // cancelled on the way
  auto addresses = link->second;
  auto* central = centralAt(addresses.central);
  auto* peripheral = peripheralAt(addresses.peripheral);
  auto accept = peripheral ? peripheral->acceptConnection(id, addresses.central, request) : std::nullopt;
  if (observer_) observer_->established(id, accept && central);
  if (!accept || !central) {
    links_.erase(id);
    if (accept) peripheral->connectionClosed(id);
    if (central) central->connectionFailed(id);
    return;
  }
  links_.at(id).open = true;
  central->connectionOpened(id, *accept);
}

void SimulatedAir::send(ConnectionId id, CentralMessage message) {
  deliveries_.push(latency_, [this, id, message = std::move(message)] {
    auto link = links_.find(id);
    if (link == links_.end() || !link->second.open) return;
    if (observer_) observer_->delivered(id, message);
    if (auto* peripheral = peripheralAt(link->second.peripheral)) peripheral->receive(id, message);
  });
}

void SimulatedAir::send(ConnectionId id, PeripheralMessage message) {
  deliveries_.push(latency_, [this, id, message = std::move(message)] {
    auto link = links_.find(id);
    if (link == links_.end() || !link->second.open) return;
    if (observer_) observer_->delivered(id, message);
    if (auto* central = centralAt(link->second.central)) central->receive(id, message);
  });
}

void SimulatedAir::disconnect(ConnectionId id) {
  auto found = links_.find(id);
  if (found == links_.end()) return;
  auto link = found->second;
  links_.erase(found);
  pending_.erase(id);
  // Messages still on their way are dropped at delivery; the close itself arrives after them.
  deliveries_.push(latency_, [this, id, link] {
    if (observer_) observer_->closed(id);
    if (auto* peripheral = peripheralAt(link.peripheral)) peripheral->connectionClosed(id);
    if (auto* central = centralAt(link.central)) central->connectionClosed(id);
  });
}

void SimulatedAir::breakLink(ConnectionId id) {
  auto found = links_.find(id);
  if (found == links_.end()) return;
  auto link = found->second;
  links_.erase(found);
  pending_.erase(id);
  if (observer_) observer_->closed(id);
  if (auto* peripheral = peripheralAt(link.peripheral)) peripheral->connectionClosed(id);
  if (auto* central = centralAt(link.central)) central->connectionClosed(id);
}

}  // namespace nearby::sim
