#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include <asio.hpp>

#include "backends/simulated/air_session.hpp"
#include "backends/simulated/air_wire.hpp"
#include "backends/simulated/medium.hpp"
#include "backends/simulated/simulated_host.hpp"
#include "common/anchor.hpp"
#include "loop/asio_loop.hpp"
#include "loop/loop_sockets.hpp"

namespace nearby::sim {

// The simulated air between helper processes that share a directory. There is no daemon: each
// process listens on a Unix-domain socket in the directory named after its host address
// ("<address>.sock", owner-only), looks at the directory about every 100 ms and dials every
// peer it finds there. A session it dials carries its own central's traffic to that peer's
// peripheral; a session a peer dials carries the reverse, and this process's advertisement,
// repeated about every 100 ms while it advertises. A process that ends closes its sockets, so
// its peers see their connections drop and its advertisement stop at once; the socket file it
// leaves behind refuses connections and is removed by the first peer that finds it so.
//
// While the directory is unusable (missing, not writable, path too long for a socket) the
// host's managers are powered off; the air keeps trying and powers them on once it can listen.
//
// Like the in-process air it keeps to the link layer where a room needs it: the peers hear each
// advertisement in no fixed order, and this host's peripheral takes one new connection per
// advertising event (an advertiser leaves the advertising state on a connection request,
// Bluetooth Core Vol 6, Part B, 4.4.2), each a fresh advDelay (0 to 10 ms, 4.4.2.2.1) after the
// one before; requests that come meanwhile wait their turn in the order they came.
class SocketAir final : public Medium, private AirSessionOwner {
 public:
  static constexpr double tickInterval = 0.1;
  // A peer that has not said who it is by then is dropped.
  static constexpr double handshakeDeadline = 2.0;
  // How long a peer whose socket could not be dialled is left alone.
  static constexpr double dialHoldOff = 1.0;
  // Sessions in each direction; beyond it new peers are not dialled or not accepted.
  static constexpr std::size_t maximumSessions = 64;
  // Connections one remote central may hold to this peripheral at once.
  static constexpr std::size_t maximumConnectionsPerSession = 16;
  // Directory entries looked at per pass.
  static constexpr std::size_t maximumEntriesPerScan = 1024;
  // One-way delay the model assumes; also the period of a peripheral's transmit queue.
  static constexpr double modelLatency = 0.01;
  // The link layer's advDelay, at most.
  static constexpr double longestAdvertisingDelay = 0.010;

  // Timers and tasks on `loop`; the sockets on `sockets`, whose completions run on `loop`.
  SocketAir(MainLoop& loop, LoopSockets& sockets, std::filesystem::path directory);
  SocketAir(AsioLoop& loop, std::filesystem::path directory) : SocketAir(loop, loop, std::move(directory)) {}
  ~SocketAir() override;
  SocketAir(const SocketAir&) = delete;
  SocketAir& operator=(const SocketAir&) = delete;

  // The one host this air carries, before its first manager is made; its power follows whether
  // the directory is usable. detach() forgets it again.
  void attach(SimulatedHost& host);
  void detach();

  bool usable() const { return acceptor_.is_open(); }
  // Where this process listens (also while it cannot).
  std::filesystem::path socketPath() const;

  double latency() const override { return modelLatency; }
  void advertise(const HostAddress& host, std::optional<ble::AdvertisementData> data) override;
  ConnectionId connect(const HostAddress& central, const HostAddress& peripheral,
                       const ConnectRequest& request) override;
  void send(ConnectionId id, CentralMessage message) override;
  void send(ConnectionId id, PeripheralMessage message) override;
  void disconnect(ConnectionId id) override;

 private:
  // outbound: this process dialled it, its central talks to the peer's peripheral.
  // inbound: the peer dialled, the peer's central talks to this process's peripheral.
  enum class Direction { outbound, inbound };
  struct Peer {
    std::shared_ptr<AirSession> session;
    Direction direction = Direction::outbound;
    // Outbound: from the socket's name; inbound: from its hello.
    std::optional<HostAddress> address;
    bool greeted = false;
    double openedAt = 0;
    // Inbound: the remote central's connection numbers and the ids this process gave them.
    std::map<air::WireConnection, ConnectionId> connections;
  };
  struct Route {
    AirSession::SessionId session = 0;
    Direction direction = Direction::outbound;
    air::WireConnection wire = 0;
    bool open = false;
  };
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
  };

  CentralEndpoint* centralEndpoint() const;
  PeripheralEndpoint* peripheralEndpoint() const;
  void setPower(bool on);

  void tick();
  bool listen();
  // Stops listening, powers the managers off and ends every session.
  void goQuiet();
  bool stillListed() const;
  void acceptNext();
  void adopt(AirSession::Socket socket);
  void scanDirectory();
  void dial(const HostAddress& address, const std::filesystem::path& path);
  void holdOff(const HostAddress& address, double until);
  void removeStaleSocket(const HostAddress& address);
  void expireHandshakes();
  void broadcast();

  void received(AirSession& session, air::Message message) override;
  void ended(AirSession& session, bool refused) override;
  void receivedOutbound(Peer& peer, air::Message& message);
  void receivedInbound(Peer& peer, air::Message& message);
  void greeted(Peer& peer, const air::Hello& hello);
  // Queues the request for the next advertising event.
  void accept(Peer& peer, const air::Connect& connect);
  void acceptNow(Peer& peer, const air::Connect& connect);
  void acceptQueued();
  // Ends a session and every connection it carried, telling the endpoints.
  void endPeer(AirSession::SessionId id);
  // Ends the session of a peer that broke the protocol; one this process dialled is left alone
  // for a while rather than dialled again at once.
  void reject(Peer& peer);
  // Ends a connection the peer closed or a session that ended took with it.
  void connectionGone(ConnectionId id, const Route& route);
  // A connection this process closed: its own endpoint hears of it on the next loop turn.
  void closedLocally(ConnectionId id, Direction direction);

  MainLoop& loop_;
  LoopSockets& sockets_;
  const std::filesystem::path directory_;
  SimulatedHost* host_ = nullptr;  // not owned; set between attach and detach
  HostAddress address_;
  asio::local::stream_protocol::acceptor acceptor_;
  std::optional<FileIdentity> listed_;
  bool acceptPaused_ = false;
  std::optional<ble::AdvertisementData> advertisement_;
  std::map<AirSession::SessionId, Peer> peers_;
  std::map<HostAddress, AirSession::SessionId> dialled_;
  std::map<HostAddress, double> holdOffs_;
  std::map<ConnectionId, Route> routes_;
  AirSession::SessionId nextSession_ = 1;
  ConnectionId nextConnection_ = 1;
  std::unique_ptr<Timer> ticker_;
  struct QueuedConnect {
    AirSession::SessionId session = 0;
    air::Connect connect;
  };
  std::deque<QueuedConnect> queuedConnects_;
  double nextAccept_ = 0;
  std::unique_ptr<Timer> acceptTimer_;
  // Timing and order draws; nothing secret rides on them.
  std::mt19937_64 timing_{std::random_device{}()};
  // Last, so that they expire first while the air is destroyed.
  Anchor<AirSessionOwner> sessionOwner_{*this};
  Anchor<SocketAir> anchor_{*this};
};

}  // namespace nearby::sim
