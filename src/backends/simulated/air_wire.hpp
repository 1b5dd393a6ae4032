#pragma once

// The byte form of the simulated air between processes: every Medium message, plus the few
// messages two processes need to find each other, as length-prefixed frames on a stream socket.
//
// Frame: a 4-byte big-endian body length, then the body: one kind byte and the fields in the
// order declared below. Integers are big-endian, UUIDs 16 bytes, flags one byte (0 or 1), byte
// strings and lists a 4-byte count first. Nothing read from a socket is trusted: every length
// is checked against the limits below and against the bytes actually present.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "backends/simulated/medium.hpp"
#include "common/bytes.hpp"
#include "platform/ble.hpp"

namespace nearby::sim::air {

inline constexpr std::uint32_t protocolVersion = 1;
// Largest body of one frame; a header announcing more ends the stream.
inline constexpr std::size_t maximumBodyBytes = 16 * 1024;
// Largest characteristic value carried; real ATT values stop at 512.
inline constexpr std::size_t maximumValueBytes = 4096;
// Most entries of any list (UUID filters, services, characteristics, handles).
inline constexpr std::size_t maximumListEntries = 256;
inline constexpr std::size_t headerBytes = 4;

// The number a connection has on the wire: the id the connecting central's process gave it.
using WireConnection = std::uint64_t;

// First message each side sends: who it is, and that it speaks this protocol.
struct Hello {
  std::uint32_t version = protocolVersion;
  HostAddress address;
};
// Sent again and again by an advertising peripheral to every central that dialled it.
struct Advertisement {
  ble::AdvertisementData data;
};
// Central to peripheral: open a connection.
struct Connect {
  WireConnection connection = 0;
  ConnectRequest request;
};
// Peripheral to central: the answer to Connect; none refuses.
struct ConnectAnswer {
  WireConnection connection = 0;
  std::optional<ConnectAccept> accept;
};
struct CentralTraffic {
  WireConnection connection = 0;
  CentralMessage message;
};
struct PeripheralTraffic {
  WireConnection connection = 0;
  PeripheralMessage message;
};
// Either side: the connection is gone.
struct Close {
  WireConnection connection = 0;
};

using Message = std::variant<Hello, Advertisement, Connect, ConnectAnswer, CentralTraffic, PeripheralTraffic, Close>;

// The whole frame, header included; none when the message passes a limit.
std::optional<Bytes> encode(const Message& message);
// One frame body; none when it is truncated, has bytes left over, names an unknown kind or
// passes a limit.
std::optional<Message> decode(std::span<const std::uint8_t> body);

// Cuts a byte stream into messages. Once the stream is found corrupt it stays corrupt: a stream
// socket cannot be resynchronised.
class FrameReader {
 public:
  // The messages completed by these bytes, in order; none once the stream is corrupt.
  std::optional<std::vector<Message>> receive(std::span<const std::uint8_t> bytes);
  // True while part of a frame is held.
  bool holdsPartialFrame() const { return !header_.empty() || expected_.has_value(); }

 private:
  Bytes header_;
  std::optional<std::size_t> expected_;
  Bytes body_;
  bool corrupt_ = false;
};

}  // namespace nearby::sim::air
