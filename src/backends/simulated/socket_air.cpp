#include "backends/simulated/socket_air.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace nearby::sim {
namespace {

constexpr const char* socketSuffix = ".sock";
constexpr std::size_t maximumHoldOffs = 1024;

std::string socketName(const HostAddress& address) { return address.text() + socketSuffix; }

// Unix-domain socket paths live in a fixed-size field, terminator included.
bool fitsSocketPath(const std::filesystem::path& path) { return path.native().size() < sizeof(sockaddr_un::sun_path); }

std::optional<HostAddress> addressNamed(const std::string& name) {
  const std::string suffix = socketSuffix;
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return std::nullopt;
  }
  auto address = Uuid::parse(name.substr(0, name.size() - suffix.size()));
  // Only the canonical spelling, so the name can be rebuilt from the address.
  if (!address || socketName(*address) != name) return std::nullopt;
  return address;
}

}  // namespace

SocketAir::SocketAir(MainLoop& loop, LoopSockets& sockets, std::filesystem::path directory)
    : loop_(loop), sockets_(sockets), directory_(std::move(directory)), acceptor_(sockets.context()) {}

SocketAir::~SocketAir() {
  sessionOwner_.release();
  anchor_.release();
  ticker_.reset();
  for (auto& [id, peer] : peers_) peer.session->close();
  // Tidy up when the process ends in an orderly way; peers cope with a leftover socket as well.
  if (stillListed()) ::unlink(socketPath().c_str());
  asio::error_code ignored;
  acceptor_.close(ignored);
}

void SocketAir::attach(SimulatedHost& host) {
  host_ = &host;
  address_ = host.address();
  setPower(listen());
  ticker_ = loop_.startTimer(tickInterval, true, [this] { tick(); });
}

void SocketAir::detach() {
  ticker_.reset();
  host_ = nullptr;
}

std::filesystem::path SocketAir::socketPath() const { return directory_ / socketName(address_); }

CentralEndpoint* SocketAir::centralEndpoint() const { return host_ ? host_->centralEndpoint() : nullptr; }

PeripheralEndpoint* SocketAir::peripheralEndpoint() const { return host_ ? host_->peripheralEndpoint() : nullptr; }

void SocketAir::setPower(bool on) {
  if (!host_) return;
  auto state = on ? ble::ManagerState::poweredOn : ble::ManagerState::poweredOff;
  host_->setCentralState(state);
  host_->setPeripheralState(state);
}

// ---- Presence in the directory ------------------------------------------------------------------

void SocketAir::tick() {
  if (!usable()) {
    if (listen()) setPower(true);
    return;
  }
  if (!stillListed()) {
    // The directory was cleared or replaced under us: nobody can find this process any more.
    goQuiet();
    return;
  }
  if (acceptPaused_) {
    acceptPaused_ = false;
    acceptNext();
  }
  expireHandshakes();
  scanDirectory();
  broadcast();
}

bool SocketAir::listen() {
  auto final = socketPath();
  // Bound under a name no peer dials, made owner-only and listening before it is published, so
  // a published name always answers or is dead.
  std::string stagingName = ".";
  stagingName += address_.text();
  stagingName += ".bind";
  auto staging = directory_ / stagingName;
  if (!fitsSocketPath(final) || !fitsSocketPath(staging)) return false;
  ::unlink(staging.c_str());
  asio::error_code error;
  acceptor_.open(asio::local::stream_protocol(), error);
  if (!error) acceptor_.bind(asio::local::stream_protocol::endpoint(staging.native()), error);
  bool published = !error && ::chmod(staging.c_str(), S_IRUSR | S_IWUSR) == 0;
  if (published) acceptor_.listen(asio::socket_base::max_listen_connections, error);
  published = published && !error && ::rename(staging.c_str(), final.c_str()) == 0;
  struct stat status {};
  published = published && ::lstat(final.c_str(), &status) == 0;
  if (!published) {
    asio::error_code ignored;
    acceptor_.close(ignored);
    ::unlink(staging.c_str());
    return false;
  }
  listed_ = FileIdentity{status.st_dev, status.st_ino};
  acceptPaused_ = false;
  acceptNext();
  return true;
}

void SocketAir::goQuiet() {
  // Power first, so the managers close their connections while the sessions still carry them.
  setPower(false);
  asio::error_code ignored;
  acceptor_.close(ignored);
  listed_.reset();
  std::vector<AirSession::SessionId> ids;
  for (const auto& [id, peer] : peers_) ids.push_back(id);
  for (auto id : ids) endPeer(id);
}

bool SocketAir::stillListed() const {
  if (!listed_) return false;
  struct stat status {};
  return ::lstat(socketPath().c_str(), &status) == 0 && status.st_dev == listed_->device &&
         status.st_ino == listed_->inode;
}

void SocketAir::acceptNext() {
  acceptor_.async_accept(
      onLoop(sockets_, [self = anchor_.ref()](const asio::error_code& error, AirSession::Socket socket) {
        auto* air = self.get();
        if (!air || error == asio::error::operation_aborted || !air->acceptor_.is_open()) return;
        // Out of descriptors or similar: try again on the next tick rather than spin.
        if (error) {
          air->acceptPaused_ = true;
          return;
        }
        air->adopt(std::move(socket));
        air->acceptNext();
      }));
}

void SocketAir::adopt(AirSession::Socket socket) {
  std::size_t inbound = 0;
  for (const auto& [id, peer] : peers_) inbound += peer.direction == Direction::inbound ? 1 : 0;
  if (inbound >= maximumSessions) return;  // the socket closes as it goes
  auto id = nextSession_++;
  auto session = std::make_shared<AirSession>(id, sockets_, std::move(socket), sessionOwner_.ref());
  peers_.emplace(id, Peer{session, Direction::inbound, std::nullopt, false, loop_.uptime(), {}});
  session->start();
}

void SocketAir::scanDirectory() {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory_, error);
  if (error) return;
  auto now = loop_.uptime();
  std::size_t looked = 0;
  for (auto end = std::filesystem::directory_iterator(); entries != end && looked < maximumEntriesPerScan;
       entries.increment(error), ++looked) {
    if (error) return;
    if (dialled_.size() >= maximumSessions) return;
    auto address = addressNamed(entries->path().filename().string());
    if (!address || *address == address_ || dialled_.contains(*address)) continue;
    auto held = holdOffs_.find(*address);
    if (held != holdOffs_.end()) {
      if (now < held->second) continue;
      holdOffs_.erase(held);
    }
    dial(*address, entries->path());
  }
}

void SocketAir::dial(const HostAddress& address, const std::filesystem::path& path) {
  if (!fitsSocketPath(path)) return holdOff(address, std::numeric_limits<double>::infinity());
  auto id = nextSession_++;
  auto session = std::make_shared<AirSession>(id, sockets_, AirSession::Socket(sockets_.context()),
                                              sessionOwner_.ref());
  peers_.emplace(id, Peer{session, Direction::outbound, address, false, loop_.uptime(), {}});
  dialled_.emplace(address, id);
  session->send(air::Hello{air::protocolVersion, address_});
  session->dial(path.native());
}

void SocketAir::holdOff(const HostAddress& address, double until) {
  if (holdOffs_.size() >= maximumHoldOffs) {
    auto now = loop_.uptime();
    std::erase_if(holdOffs_, [now](const auto& entry) { return entry.second <= now; });
    if (holdOffs_.size() >= maximumHoldOffs) holdOffs_.clear();
  }
  holdOffs_[address] = until;
}

void SocketAir::removeStaleSocket(const HostAddress& address) {
  auto path = directory_ / socketName(address);
  struct stat status {};
  // Nobody listens there: its process is gone. Only a socket of this user is removed; anything
  // else with such a name is left alone for good.
  if (::lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_uid == ::geteuid() &&
      ::unlink(path.c_str()) == 0) {
    return;
  }
  holdOff(address, std::numeric_limits<double>::infinity());
}

void SocketAir::expireHandshakes() {
  auto now = loop_.uptime();
  std::vector<AirSession::SessionId> late;
  for (const auto& [id, peer] : peers_) {
    if (!peer.greeted && now - peer.openedAt > handshakeDeadline) late.push_back(id);
  }
  for (auto id : late) {
    auto& peer = peers_.at(id);
    if (peer.direction == Direction::outbound) holdOff(*peer.address, now + dialHoldOff);
    endPeer(id);
  }
}

void SocketAir::broadcast() {
  if (!advertisement_) return;
  // A controller holding all the connections it can is not connectable and does not advertise.
  if (host_ && host_->atConnectionLimit()) return;
  std::vector<AirSession*> hearing;
  for (auto& [id, peer] : peers_) {
    if (peer.direction == Direction::inbound && peer.greeted) hearing.push_back(peer.session.get());
  }
  // Who hears an advertising event first is down to radio timing, not to the order peers came.
  std::shuffle(hearing.begin(), hearing.end(), timing_);
  for (auto* session : hearing) session->send(air::Advertisement{*advertisement_});
}

// ---- Sessions -------------------------------------------------------------------------------------

void SocketAir::received(AirSession& session, air::Message message) {
  auto found = peers_.find(session.id());
  if (found == peers_.end()) return session.close();
  auto& peer = found->second;
  if (!peer.greeted && !std::holds_alternative<air::Hello>(message)) return reject(peer);
  if (peer.direction == Direction::outbound) {
    receivedOutbound(peer, message);
  } else {
    receivedInbound(peer, message);
  }
}

void SocketAir::ended(AirSession& session, bool refused) {
  auto found = peers_.find(session.id());
  if (found == peers_.end()) return;
  auto& peer = found->second;
  if (peer.direction == Direction::outbound && !peer.greeted) {
    if (refused) {
      removeStaleSocket(*peer.address);
    } else {
      holdOff(*peer.address, loop_.uptime() + dialHoldOff);
    }
  }
  endPeer(session.id());
}

void SocketAir::greeted(Peer& peer, const air::Hello& hello) {
  auto id = peer.session->id();
  if (peer.greeted || hello.version != air::protocolVersion || hello.address == address_) return reject(peer);
  if (peer.direction == Direction::outbound) {
    // Whoever answers must be the host the socket is named after.
    if (hello.address != *peer.address) return reject(peer);
    peer.greeted = true;
    return;
  }
  for (const auto& [otherId, other] : peers_) {
    if (otherId != id && other.direction == Direction::inbound && other.address == hello.address) return reject(peer);
  }
  peer.address = hello.address;
  peer.greeted = true;
  peer.session->send(air::Hello{air::protocolVersion, address_});
  if (advertisement_) peer.session->send(air::Advertisement{*advertisement_});
}

void SocketAir::receivedOutbound(Peer& peer, air::Message& message) {
  auto sessionId = peer.session->id();
  // The route of a connection this process opened over this very session.
  auto route = [&](air::WireConnection wire) -> Route* {
    auto found = routes_.find(wire);
    if (found == routes_.end() || found->second.session != sessionId ||
        found->second.direction != Direction::outbound) {
      return nullptr;
    }
    return &found->second;
  };
  std::visit(
      [&](auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, air::Hello>) {
          greeted(peer, content);
        } else if constexpr (std::is_same_v<T, air::Advertisement>) {
          if (auto* central = centralEndpoint()) central->advertisementReceived(*peer.address, content.data);
        } else if constexpr (std::is_same_v<T, air::ConnectAnswer>) {
          auto* pending = route(content.connection);
          if (!pending || pending->open) return;
          auto* central = centralEndpoint();
          if (!content.accept || !central) {
            if (content.accept) peer.session->send(air::Close{content.connection});
            routes_.erase(content.connection);
            if (central) central->connectionFailed(content.connection);
            return;
          }
          pending->open = true;
          central->connectionOpened(content.connection, *content.accept);
        } else if constexpr (std::is_same_v<T, air::PeripheralTraffic>) {
          auto* open = route(content.connection);
          if (!open || !open->open) return;
          if (auto* central = centralEndpoint()) central->receive(content.connection, content.message);
        } else if constexpr (std::is_same_v<T, air::Close>) {
          auto* closing = route(content.connection);
          if (!closing) return;
          auto copy = *closing;
          routes_.erase(content.connection);
          connectionGone(content.connection, copy);
        } else {
          // A central's message on a session where the peer is the peripheral.
          reject(peer);
        }
      },
      message);
}

void SocketAir::receivedInbound(Peer& peer, air::Message& message) {
  std::visit(
      [&](auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, air::Hello>) {
          greeted(peer, content);
        } else if constexpr (std::is_same_v<T, air::Connect>) {
          accept(peer, content);
        } else if constexpr (std::is_same_v<T, air::CentralTraffic>) {
          auto known = peer.connections.find(content.connection);
          if (known == peer.connections.end()) return;
          if (auto* peripheral = peripheralEndpoint()) peripheral->receive(known->second, content.message);
        } else if constexpr (std::is_same_v<T, air::Close>) {
          auto known = peer.connections.find(content.connection);
          if (known == peer.connections.end()) {
            // Given up while it waited for an advertising event.
            std::erase_if(queuedConnects_, [&](const QueuedConnect& queued) {
              return queued.session == peer.session->id() && queued.connect.connection == content.connection;
            });
            return;
          }
          auto id = known->second;
          peer.connections.erase(known);
          auto route = routes_.find(id);
          if (route == routes_.end()) return;
          auto copy = route->second;
          routes_.erase(route);
          connectionGone(id, copy);
        } else {
          // A peripheral's message on a session where the peer is the central.
          reject(peer);
        }
      },
      message);
}

void SocketAir::accept(Peer& peer, const air::Connect& connect) {
  auto sessionId = peer.session->id();
  std::size_t waiting = 0;
  bool queued = false;
  for (const auto& entry : queuedConnects_) {
    if (entry.session != sessionId) continue;
    ++waiting;
    queued = queued || entry.connect.connection == connect.connection;
  }
  if (queued || peer.connections.contains(connect.connection)) return reject(peer);
  // What one peer may hold, waiting or open, is bounded, so no peer can flood the queue.
  if (waiting + peer.connections.size() >= maximumConnectionsPerSession) {
    peer.session->send(air::ConnectAnswer{connect.connection, std::nullopt});
    return;
  }
  queuedConnects_.push_back({sessionId, connect});
  acceptQueued();
}

void SocketAir::acceptQueued() {
  acceptTimer_.reset();
  while (!queuedConnects_.empty()) {
    auto now = loop_.uptime();
    if (now < nextAccept_) {
      acceptTimer_ = loop_.startTimer(nextAccept_ - now, false, [self = anchor_.ref()] {
        if (auto* air = self.get()) air->acceptQueued();
      });
      return;
    }
    auto next = queuedConnects_.front();
    queuedConnects_.pop_front();
    auto peer = peers_.find(next.session);
    if (peer == peers_.end()) continue;
    // One connection per advertising event; the next event follows a fresh advDelay.
    nextAccept_ = now + std::uniform_real_distribution<double>(0.0, longestAdvertisingDelay)(timing_);
    acceptNow(peer->second, next.connect);
  }
}

void SocketAir::acceptNow(Peer& peer, const air::Connect& connect) {
  auto* peripheral = peripheralEndpoint();
  if (!peripheral || peer.connections.size() >= maximumConnectionsPerSession) {
    peer.session->send(air::ConnectAnswer{connect.connection, std::nullopt});
    return;
  }
  auto id = nextConnection_++;
  // Routed before the endpoint sees it, so anything it sends at once finds its way.
  routes_.emplace(id, Route{peer.session->id(), Direction::inbound, connect.connection, true});
  peer.connections.emplace(connect.connection, id);
  auto accepted = peripheral->acceptConnection(id, *peer.address, connect.request);
  if (!accepted) {
    routes_.erase(id);
    peer.connections.erase(connect.connection);
  }
  peer.session->send(air::ConnectAnswer{connect.connection, accepted});
}

void SocketAir::endPeer(AirSession::SessionId id) {
  auto found = peers_.find(id);
  if (found == peers_.end()) return;
  auto session = found->second.session;
  if (found->second.direction == Direction::outbound) dialled_.erase(*found->second.address);
  peers_.erase(found);
  std::erase_if(queuedConnects_, [id](const QueuedConnect& queued) { return queued.session == id; });
  session->close();
  std::vector<std::pair<ConnectionId, Route>> carried;
  for (const auto& [connection, route] : routes_) {
    if (route.session == id) carried.emplace_back(connection, route);
  }
  for (const auto& [connection, route] : carried) routes_.erase(connection);
  for (const auto& [connection, route] : carried) connectionGone(connection, route);
}

void SocketAir::reject(Peer& peer) {
  if (peer.direction == Direction::outbound) holdOff(*peer.address, loop_.uptime() + dialHoldOff);
  endPeer(peer.session->id());
}

void SocketAir::connectionGone(ConnectionId id, const Route& route) {
  if (route.direction == Direction::inbound) {
    if (auto* peripheral = peripheralEndpoint()) peripheral->connectionClosed(id);
    return;
  }
  auto* central = centralEndpoint();
  if (!central) return;
  if (route.open) {
    central->connectionClosed(id);
  } else {
    central->connectionFailed(id);
  }
}

void SocketAir::closedLocally(ConnectionId id, Direction direction) {
  loop_.post([self = anchor_.ref(), id, direction] {
    auto* air = self.get();
    if (!air) return;
    if (direction == Direction::outbound) {
      if (auto* central = air->centralEndpoint()) central->connectionClosed(id);
    } else if (auto* peripheral = air->peripheralEndpoint()) {
      peripheral->connectionClosed(id);
    }
  });
}

// ---- Medium ---------------------------------------------------------------------------------------

void SocketAir::advertise(const HostAddress&, std::optional<ble::AdvertisementData> data) {
  advertisement_ = std::move(data);
  broadcast();
}

ConnectionId SocketAir::connect(const HostAddress&, const HostAddress& peripheral, const ConnectRequest& request) {
  auto id = nextConnection_++;
  auto dialled = dialled_.find(peripheral);
  if (dialled == dialled_.end()) {
    // The peer left the air since its advertisement was heard.
    loop_.post([self = anchor_.ref(), id] {
      auto* air = self.get();
      if (!air) return;
      if (auto* central = air->centralEndpoint()) central->connectionFailed(id);
    });
    return id;
  }
  routes_.emplace(id, Route{dialled->second, Direction::outbound, id, false});
  peers_.at(dialled->second).session->send(air::Connect{id, request});
  return id;
}

void SocketAir::send(ConnectionId id, CentralMessage message) {
  auto route = routes_.find(id);
  if (route == routes_.end() || route->second.direction != Direction::outbound || !route->second.open) return;
  peers_.at(route->second.session).session->send(air::CentralTraffic{route->second.wire, std::move(message)});
}

void SocketAir::send(ConnectionId id, PeripheralMessage message) {
  auto route = routes_.find(id);
  if (route == routes_.end() || route->second.direction != Direction::inbound) return;
  peers_.at(route->second.session).session->send(air::PeripheralTraffic{route->second.wire, std::move(message)});
}

void SocketAir::disconnect(ConnectionId id) {
  auto found = routes_.find(id);
  if (found == routes_.end()) return;
  auto route = found->second;
  routes_.erase(found);
  auto& peer = peers_.at(route.session);
  if (route.direction == Direction::inbound) peer.connections.erase(route.wire);
  peer.session->send(air::Close{route.wire});
  closedLocally(id, route.direction);
}

}  // namespace nearby::sim
