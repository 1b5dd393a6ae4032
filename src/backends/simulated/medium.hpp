#pragma once

// The seam between the per-manager model and the transport that carries it between hosts.
//
// Everything a Bluetooth stack does locally — delegate delivery, object identity per
// connection, connection state, MTU, flow control — lives in the managers
// (sim_central_manager.hpp, sim_peripheral_manager.hpp). They reach other hosts only through a Medium,
// by addresses, connection ids and the plain messages below, and are reached only through the
// two endpoint interfaces. SimulatedAir routes between hosts of one process; a transport between
// processes implements the same Medium and carries the same messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/uuid.hpp"
#include "platform/ble.hpp"

namespace nearby::sim {

// A host's address on the air; never reused, so a host that leaves and comes back is a new peer.
using HostAddress = Uuid;
// One connection attempt and, if it succeeds, the link it opens. Never reused.
using ConnectionId = std::uint64_t;
// An entry of a GATT database; unique within one peripheral manager.
using AttributeHandle = std::uint32_t;
using WriteId = std::uint64_t;

struct ServiceRecord {
  AttributeHandle handle = 0;
  Uuid uuid;
};

struct CharacteristicRecord {
  AttributeHandle handle = 0;
  Uuid uuid;
  std::uint8_t properties = 0;
};

struct ConnectRequest {
  // What the connecting central can take in one notification.
  std::size_t maximumUpdateLength = 0;
};

struct ConnectAccept {
  // The largest write the peripheral takes.
  std::size_t maximumWriteLength = 0;
};

// ---- Central to peripheral --------------------------------------------------------------------

struct DiscoverServicesRequest {
  std::vector<Uuid> filter;  // empty: all services
};
struct DiscoverCharacteristicsRequest {
  AttributeHandle service = 0;
  std::vector<Uuid> filter;  // empty: all characteristics
};
struct NotificationStateRequest {
  AttributeHandle characteristic = 0;
  bool enabled = false;
};
struct WriteRequest {
  WriteId id = 0;
  AttributeHandle characteristic = 0;
  std::size_t offset = 0;
  Bytes value;
  bool withResponse = true;
};
using CentralMessage =
    std::variant<DiscoverServicesRequest, DiscoverCharacteristicsRequest, NotificationStateRequest, WriteRequest>;

// ---- Peripheral to central --------------------------------------------------------------------

struct ServicesReply {
  std::vector<ServiceRecord> services;
};
struct CharacteristicsReply {
  AttributeHandle service = 0;
  // None when the service is no longer published.
  std::optional<std::vector<CharacteristicRecord>> characteristics;
};
struct NotificationStateReply {
  AttributeHandle characteristic = 0;
  bool enabled = false;
  bool accepted = false;
};
struct WriteReply {
  WriteId id = 0;
  std::uint8_t attResult = 0;
};
struct Notification {
  AttributeHandle characteristic = 0;
  Bytes value;
};
struct ServicesInvalidated {
  std::vector<AttributeHandle> services;
};
using PeripheralMessage = std::variant<ServicesReply, CharacteristicsReply, NotificationStateReply, WriteReply,
                                       Notification, ServicesInvalidated>;

// ---- Endpoints and the medium -----------------------------------------------------------------

// A central manager as the medium sees it. Ids it does not know are ignored.
class CentralEndpoint {
 public:
  virtual ~CentralEndpoint() = default;
  virtual void advertisementReceived(const HostAddress& from, const ble::AdvertisementData& data) = 0;
  virtual void connectionOpened(ConnectionId id, const ConnectAccept& accept) = 0;
  virtual void connectionFailed(ConnectionId id) = 0;
  virtual void connectionClosed(ConnectionId id) = 0;
  virtual void receive(ConnectionId id, const PeripheralMessage& message) = 0;
};

// A peripheral manager as the medium sees it. Ids it does not know are ignored.
class PeripheralEndpoint {
 public:
  virtual ~PeripheralEndpoint() = default;
  // None refuses the connection.
  virtual std::optional<ConnectAccept> acceptConnection(ConnectionId id, const HostAddress& central,
                                                        const ConnectRequest& request) = 0;
  virtual void connectionClosed(ConnectionId id) = 0;
  virtual void receive(ConnectionId id, const CentralMessage& message) = 0;
};

// Carries the model between hosts. Every delivery is asynchronous and keeps its order per
// connection; messages of a connection that has closed are dropped.
class Medium {
 public:
  virtual ~Medium() = default;
  // The one-way delay of a delivery; also the period of a peripheral's transmit queue.
  virtual double latency() const = 0;
  // None stops advertising.
  virtual void advertise(const HostAddress& host, std::optional<ble::AdvertisementData> data) = 0;
  // The answer reaches the central endpoint as connectionOpened or connectionFailed.
  virtual ConnectionId connect(const HostAddress& central, const HostAddress& peripheral,
                               const ConnectRequest& request) = 0;
  virtual void send(ConnectionId id, CentralMessage message) = 0;
  virtual void send(ConnectionId id, PeripheralMessage message) = 0;
  // Either side may close; both endpoints then receive connectionClosed after the latency.
  virtual void disconnect(ConnectionId id) = 0;
};

}  // namespace nearby::sim
