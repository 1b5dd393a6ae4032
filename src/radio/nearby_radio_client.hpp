#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/uuid.hpp"
#include "packet/nearby_packet.hpp"
#include "platform/ble.hpp"
#include "radio/radio_records.hpp"
#include "radio/radio_role.hpp"

namespace nearby {

// The radio's client side: the devices it discovered, the links it opened to them and the
// identity exchange it runs over each identity service of a link. Main thread only.
class NearbyRadioClient {
 public:
  explicit NearbyRadioClient(RadioRoleOwner& radio) : radio_(radio) {}
  NearbyRadioClient(const NearbyRadioClient&) = delete;
  NearbyRadioClient& operator=(const NearbyRadioClient&) = delete;

  void didDiscover(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral);
  void didConnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral);
  // The connection failed or ended.
  void disconnected(const std::shared_ptr<ble::Peripheral>& peripheral);

  void didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral, const ble::OptionalError& error);
  void didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Service>& service, const ble::OptionalError& error);
  void didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                  const ble::OptionalError& error);
  void didWriteValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                     const std::shared_ptr<ble::Characteristic>& characteristic, const ble::OptionalError& error);
  void didUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                      const std::shared_ptr<ble::Characteristic>& characteristic, const ble::OptionalError& error);
  void didModifyServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                         const std::vector<std::shared_ptr<ble::Service>>& invalidated);

  // Cancels every link and forgets every device, reporting the published ones lost.
  void forgetAll();
  // Ends links past their deadline, reports lapsed devices lost and forgets the ones not seen
  // for long. Stops as soon as the parent closes the radio from inside an event.
  void sweep(double time);

  std::size_t linkCount() const { return links_.size(); }
  std::size_t deviceCount() const { return devices_.size(); }

 private:
  struct Device {
    std::string id;
    double seen = 0;
    double nextAttempt = 0;
    NearbyRadioObservation observation;
  };

  struct Exchange {
    explicit Exchange(std::shared_ptr<ble::Service> service) : service(std::move(service)) {}
    std::shared_ptr<ble::Service> service;
    std::shared_ptr<ble::Characteristic> request;
    std::shared_ptr<ble::Characteristic> response;
    Bytes challenge;
    // Notifications may reach us out of order when the peer's stack sends them over several
    // bearers; the challenge reader of our own server stays strict, as those frames are written
    // one at a time with response.
    NearbyPacket::AnyOrderReader reader{NearbyPacket::maximumResponseBytes};
    std::optional<NearbyPacket::Writer> writer;
    bool awaitingWrite = false;
  };

  struct Link {
    std::shared_ptr<ble::Peripheral> peripheral;
    std::shared_ptr<Device> device;
    double deadline = 0;
    // Keyed by the identity of the peer's service object.
    std::map<const ble::Service*, std::shared_ptr<Exchange>> exchanges;
    bool discoveredServices = false;
    bool finished = false;
  };

  Link* activeLink(const ble::Peripheral& peripheral);
  void finish(Link& link);
  void finish(const std::shared_ptr<Exchange>& exchange, Link& link);
  using ExchangeCharacteristic = std::shared_ptr<ble::Characteristic> Exchange::*;
  // The peer's active link and the exchange whose `role` characteristic this is; null for
  // anything else.
  std::pair<Link*, std::shared_ptr<Exchange>> exchangeFor(const ble::Peripheral& peripheral,
                                                          const ble::Characteristic& characteristic,
                                                          ExchangeCharacteristic role);
  void writeNextFrame(Exchange& exchange, Link& link);
  void reportLost(const Device& device);

  RadioRoleOwner& radio_;
  std::map<Uuid, std::unique_ptr<Link>> links_;
  std::map<Uuid, std::shared_ptr<Device>> devices_;
};

}  // namespace nearby
