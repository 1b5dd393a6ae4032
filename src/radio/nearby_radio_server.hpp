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
#include "radio/radio_role.hpp"

namespace nearby {

// The radio's server side: the published identity service, the centrals subscribed to it, the
// challenges they write, the requests handed to the parent and the responses notified back.
// Main thread only.
class NearbyRadioServer {
 public:
  explicit NearbyRadioServer(RadioRoleOwner& radio) : radio_(radio) {}
  NearbyRadioServer(const NearbyRadioServer&) = delete;
  NearbyRadioServer& operator=(const NearbyRadioServer&) = delete;

  bool published() const { return service_ != nullptr; }
  void publish(ble::PeripheralManager& manager);
  // Stops advertising, withdraws the service and forgets every subscriber and request.
  void withdraw();

  void didAddService(ble::PeripheralManager& manager, const std::shared_ptr<ble::MutableService>& service,
                     const ble::OptionalError& error);
  void didSubscribe(const std::shared_ptr<ble::Central>& central,
                    const std::shared_ptr<ble::MutableCharacteristic>& characteristic);
  void didUnsubscribe(const std::shared_ptr<ble::Central>& central,
                      const std::shared_ptr<ble::MutableCharacteristic>& characteristic);
  void didReceiveWriteRequests(ble::PeripheralManager& manager,
                               const std::vector<std::shared_ptr<ble::AttRequest>>& requests);
  bool respond(const std::string& requestId, const std::optional<std::string>& payload);
  void drainNotifications();

  // Ends the steps and requests that ran out of time and forgets old request times.
  void sweep(double time);

  std::size_t subscriberCount() const { return subscribers_.size(); }
  std::size_t requestCount() const { return requests_.size(); }
  std::size_t requestTimeCount() const { return requestTimes_.size(); }

 private:
  struct Subscriber {
    explicit Subscriber(std::shared_ptr<ble::Central> central) : central(std::move(central)) {}
    std::shared_ptr<ble::Central> central;
    NearbyPacket::Reader reader{NearbyPacket::challengeBytes};
    double deadline = 0;
    std::optional<std::string> requestId;
    std::optional<NearbyPacket::Writer> writer;
  };

  struct IdentityRequest {
    Uuid centralId;
    Bytes challenge;
    double deadline = 0;
  };

  using Completed = std::vector<std::pair<std::shared_ptr<Subscriber>, Bytes>>;

  void reset(Subscriber& subscriber);
  bool acceptWrite(const ble::AttRequest& request, double time, Completed& completed);

  RadioRoleOwner& radio_;
  std::shared_ptr<ble::MutableService> service_;
  // A service withdrawn while the peripheral manager was not powered on, still in its database.
  bool servicesLeftPublished_ = false;
  std::shared_ptr<ble::MutableCharacteristic> request_;
  std::shared_ptr<ble::MutableCharacteristic> response_;
  std::map<Uuid, std::shared_ptr<Subscriber>> subscribers_;
  std::map<std::string, IdentityRequest> requests_;
  std::map<Uuid, double> requestTimes_;
};

}  // namespace nearby
