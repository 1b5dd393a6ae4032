#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "packet/nearby_packet.hpp"
#include "platform/ble.hpp"
#include "radio/radio_context.hpp"
#include "radio/radio_records.hpp"

namespace nearby {

// The helper's Bluetooth LE presence between "open" and "close": a GATT server of the identity
// service (peripheral role) and a client that challenges peers advertising it (central role).
// Main thread only.
class NearbyAppleRadio final : public ble::CentralManagerDelegate,
                               public ble::PeripheralManagerDelegate,
                               public ble::PeripheralDelegate {
 public:
  static const Uuid serviceId;
  static const Uuid requestId;
  static const Uuid responseId;

  NearbyAppleRadio(Uuid owner, bool active, EmitCallback emit, RadioContext context);
  ~NearbyAppleRadio() override;
  NearbyAppleRadio(const NearbyAppleRadio&) = delete;
  NearbyAppleRadio& operator=(const NearbyAppleRadio&) = delete;

  const std::string& token() const { return token_; }
  const Uuid& owner() const { return owner_; }
  bool ready() const;

  void configure(bool advertise, bool scan);
  void setActive(bool active);
  void close();
  bool respond(const std::string& requestId, const std::optional<std::string>& payload);

  // Central manager delegate.
  void didUpdateState(ble::CentralManager& manager) override;
  void didDiscover(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                   const ble::AdvertisementData& advertisement, int rssi) override;
  void didConnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral) override;
  void didFailToConnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                        const ble::OptionalError& error) override;
  void didDisconnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                     const ble::OptionalError& error) override;

  // Peripheral manager delegate.
  void didUpdateState(ble::PeripheralManager& manager) override;
  void didAddService(ble::PeripheralManager& manager, const std::shared_ptr<ble::MutableService>& service,
                     const ble::OptionalError& error) override;
  void didSubscribe(ble::PeripheralManager& manager, const std::shared_ptr<ble::Central>& central,
                    const std::shared_ptr<ble::MutableCharacteristic>& characteristic) override;
  void didUnsubscribe(ble::PeripheralManager& manager, const std::shared_ptr<ble::Central>& central,
                      const std::shared_ptr<ble::MutableCharacteristic>& characteristic) override;
  void didReceiveWriteRequests(ble::PeripheralManager& manager,
                               const std::vector<std::shared_ptr<ble::AttRequest>>& requests) override;
  void isReadyToUpdateSubscribers(ble::PeripheralManager& manager) override;

  // Peripheral delegate (the peers this radio connects to).
  void didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                           const ble::OptionalError& error) override;
  void didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Service>& service,
                                  const ble::OptionalError& error) override;
  void didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                  const ble::OptionalError& error) override;
  void didWriteValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                     const std::shared_ptr<ble::Characteristic>& characteristic,
                     const ble::OptionalError& error) override;
  void didUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                      const std::shared_ptr<ble::Characteristic>& characteristic,
                      const ble::OptionalError& error) override;
  void didModifyServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                         const std::vector<std::shared_ptr<ble::Service>>& invalidated) override;

  // Read-only views for tests and diagnostics.
  std::size_t linkCount() const { return links_.size(); }
  std::size_t deviceCount() const { return devices_.size(); }
  std::size_t subscriberCount() const { return subscribers_.size(); }
  std::size_t requestCount() const { return requests_.size(); }
  std::size_t requestTimeCount() const { return requestTimes_.size(); }
  bool sweeping() const { return timer_ != nullptr; }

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

  void reconcile();
  void stopPublication();
  void publish();
  void tearDownCentral();
  void event(const std::string& name, JsonObject fields);
  double now() const { return context_.loop.uptime(); }

  // Server side.
  void reset(Subscriber& subscriber);
  void drainNotifications();
  bool acceptWrite(const ble::AttRequest& request, double now,
                   std::vector<std::pair<std::shared_ptr<Subscriber>, Bytes>>& completed);

  // Central side.
  Link* activeLink(const ble::Peripheral& peripheral);
  void finish(Link& link);
  void finish(const std::shared_ptr<Exchange>& exchange, Link& link);
  void disconnected(const std::shared_ptr<ble::Peripheral>& peripheral);
  std::shared_ptr<Exchange> exchange(const ble::Characteristic& characteristic, Link& link);
  void writeNextFrame(Exchange& exchange, Link& link);

  void sweep();

  const Uuid owner_;
  const std::string token_;
  EmitCallback emit_;
  RadioContext context_;
  std::unique_ptr<ble::CentralManager> central_;
  std::unique_ptr<ble::PeripheralManager> peripheral_;
  NearbyRadioActivity activity_;
  std::optional<bool> available_;
  std::shared_ptr<ble::MutableService> service_;
  // A service withdrawn while the peripheral manager was not powered on, still in its database.
  bool servicesLeftPublished_ = false;
  std::shared_ptr<ble::MutableCharacteristic> requestCharacteristic_;
  std::shared_ptr<ble::MutableCharacteristic> response_;
  std::unique_ptr<Timer> timer_;
  std::map<Uuid, std::unique_ptr<Link>> links_;
  std::map<Uuid, std::shared_ptr<Device>> devices_;
  std::map<Uuid, std::shared_ptr<Subscriber>> subscribers_;
  std::map<std::string, IdentityRequest> requests_;
  std::map<Uuid, double> requestTimes_;

  // The handle platform objects and the sweep timer hold: it refers to this radio without owning
  // it and expires with it, so no callback can reach a radio that is gone.
  std::shared_ptr<NearbyAppleRadio> self_;
};

}  // namespace nearby
