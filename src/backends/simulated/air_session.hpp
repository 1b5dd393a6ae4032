#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <asio.hpp>

#include "backends/simulated/air_wire.hpp"
#include "common/anchor.hpp"
#include "loop/loop_sockets.hpp"

namespace nearby::sim {

class AirSession;

// What a session reports to the air that owns it. Calls come from I/O completions on the loop,
// never from inside a call the owner made on the session.
class AirSessionOwner {
 public:
  virtual ~AirSessionOwner() = default;
  virtual void received(AirSession& session, air::Message message) = 0;
  // The stream is over: closed by the peer, broken, or found corrupt. `refused`: the dial found
  // nobody listening at the path.
  virtual void ended(AirSession& session, bool refused) = 0;
};

// One stream socket between two helper processes, carrying air messages both ways. It owns the
// socket, a bounded queue of frames to write and the frame reader; it knows nothing of what
// the messages mean. Shared by the owner's table and the pending I/O, so a completion that
// arrives after the owner dropped it finds a closed session and does nothing.
class AirSession final : public std::enable_shared_from_this<AirSession> {
 public:
  using Socket = asio::local::stream_protocol::socket;
  using SessionId = std::uint64_t;

  // Bytes allowed to wait for a peer that does not read; beyond it the session ends.
  static constexpr std::size_t maximumQueuedBytes = 256 * 1024;

  // `socket` belongs to `sockets.context()`; every completion runs on their loop.
  AirSession(SessionId id, LoopSockets& sockets, Socket socket, WeakRef<AirSessionOwner> owner);
  ~AirSession();
  AirSession(const AirSession&) = delete;
  AirSession& operator=(const AirSession&) = delete;

  SessionId id() const { return id_; }

  // An accepted socket: starts reading.
  void start();
  // A socket still to be connected to `path`; frames sent meanwhile go out once connected.
  void dial(const std::string& path);
  // Queues one message. A message that cannot be encoded, or a queue past its bound, ends the
  // session (reported later, never from inside this call).
  void send(const air::Message& message);
  // Ends the session without reporting it: the owner already knows.
  void close();
  bool closed() const { return closed_; }

 private:
  void readMore();
  void writeMore();
  // Ends the session and reports it to the owner, once.
  void fail(bool refused);
  void failLater();

  const SessionId id_;
  LoopSockets& sockets_;
  Socket socket_;
  WeakRef<AirSessionOwner> owner_;
  bool connected_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool failing_ = false;
  std::deque<Bytes> queue_;
  std::size_t queuedBytes_ = 0;
  std::array<std::uint8_t, 4096> readBuffer_{};
  air::FrameReader reader_;
};

}  // namespace nearby::sim
