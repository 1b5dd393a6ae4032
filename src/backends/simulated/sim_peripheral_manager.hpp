#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "backends/simulated/medium.hpp"
#include "backends/simulated/sim_host_context.hpp"
#include "common/anchor.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::sim {

// A remote central connected to this host's GATT server; one object per connection.
class SimCentral final : public ble::Central {
 public:
  SimCentral(Uuid identifier, std::size_t maximumUpdateLength)
      : identifier_(identifier), maximumUpdateLength_(maximumUpdateLength) {}
  Uuid identifier() const override { return identifier_; }
  std::size_t maximumUpdateValueLength() const override { return maximumUpdateLength_; }

 private:
  Uuid identifier_;
  std::size_t maximumUpdateLength_;
};

// The peripheral role of one host: its GATT database, its advertisement, the centrals connected
// to it with their subscriptions and bounded transmit queues, and the write batches waiting for
// their answer.
class SimPeripheralManager final : public ble::PeripheralManager, public PeripheralEndpoint {
 public:
  SimPeripheralManager(MainLoop& loop, WeakRef<SimHostContext> host,
                       std::weak_ptr<ble::PeripheralManagerDelegate> delegate);
  ~SimPeripheralManager() override;
  SimPeripheralManager(const SimPeripheralManager&) = delete;
  SimPeripheralManager& operator=(const SimPeripheralManager&) = delete;

  ble::ManagerState state() const override { return state_; }
  void setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate> delegate) override { delegate_ = std::move(delegate); }
  void addService(const std::shared_ptr<ble::MutableService>& service) override;
  void removeAllServices() override;
  void startAdvertising(const ble::AdvertisementData& advertisement) override;
  bool isAdvertising() const override { return advertising_; }
  std::size_t publishedServiceCount() const { return services_.size(); }
  void stopAdvertising() override;
  void respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result) override;
  bool updateValue(const Bytes& value, const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                   const std::vector<std::shared_ptr<ble::Central>>& centrals) override;

  std::optional<ConnectAccept> acceptConnection(ConnectionId id, const HostAddress& central,
                                                const ConnectRequest& request) override;
  void connectionClosed(ConnectionId id) override;
  void receive(ConnectionId id, const CentralMessage& message) override;

  // Driven by the host.
  void powerChanged();
  void capacityChanged() { roomAvailable(); }
  // Leaves the host: every connection ends without callbacks; with `tellPeers` the peers hear of
  // it, otherwise the medium has already dropped them.
  void detach(bool tellPeers);
  std::shared_ptr<ble::Central> centralFor(const HostAddress& remote) const;
  // Centrals connected to this host.
  std::size_t connectionCount() const { return links_.size(); }

 private:
  struct PublishedCharacteristic {
    AttributeHandle handle = 0;
    std::shared_ptr<ble::MutableCharacteristic> characteristic;
  };
  struct PublishedService {
    AttributeHandle handle = 0;
    std::shared_ptr<ble::MutableService> service;
    std::vector<PublishedCharacteristic> characteristics;
  };
  // A remote central on one connection to this server: its subscriptions and transmit queue.
  struct ConnectedCentral {
    HostAddress address;
    std::shared_ptr<SimCentral> central;
    std::set<AttributeHandle> subscriptions;
    std::deque<Notification> transmitQueue;
    std::unique_ptr<Timer> drainTimer;
  };
  // A write with response, remembered until its batch is answered.
  struct PendingWrite {
    ConnectionId connection = 0;
    WriteId id = 0;
  };
  struct PendingBatch {
    std::shared_ptr<ble::AttRequest> first;
    std::vector<PendingWrite> writes;
  };

  using Callback = std::function<void(ble::PeripheralManagerDelegate&, ble::PeripheralManager&)>;
  void deliver(Callback callback);
  void reportInitialState();
  const PublishedService* findService(AttributeHandle handle) const;
  const PublishedCharacteristic* findCharacteristic(AttributeHandle handle) const;
  std::optional<AttributeHandle> handleOf(const std::shared_ptr<ble::MutableCharacteristic>& characteristic) const;

  void received(ConnectionId id, ConnectedCentral& link, const DiscoverServicesRequest& request);
  void received(ConnectionId id, ConnectedCentral& link, const DiscoverCharacteristicsRequest& request);
  void received(ConnectionId id, ConnectedCentral& link, const NotificationStateRequest& request);
  void received(ConnectionId id, ConnectedCentral& link, const WriteRequest& request);
  void reply(ConnectionId id, PeripheralMessage message);

  void scheduleDrain(ConnectionId id, ConnectedCentral& link);
  void drain(ConnectionId id);
  // Wakes a sender that was refused, once any queue has room again.
  void roomAvailable();
  // Forgets one connection; its subscriptions end with didUnsubscribe callbacks.
  void closeLink(ConnectionId id, bool tellPeer);
  void tearDown(bool tellPeers, bool withCallbacks);

  MainLoop& loop_;
  WeakRef<SimHostContext> host_;
  std::weak_ptr<ble::PeripheralManagerDelegate> delegate_;
  ble::ManagerState state_ = ble::ManagerState::unknown;
  bool stateReported_ = false;
  bool advertising_ = false;
  std::vector<PublishedService> services_;
  AttributeHandle nextHandle_ = 1;
  std::map<ConnectionId, ConnectedCentral> links_;
  std::vector<PendingBatch> batches_;
  // Writes held back by the host's batching hook until the batch is complete.
  std::vector<std::pair<std::shared_ptr<ble::AttRequest>, PendingWrite>> collecting_;
  std::size_t collectTarget_ = 1;
  bool refusedUpdate_ = false;
  Anchor<SimPeripheralManager> anchor_{*this};
};

}  // namespace nearby::sim
