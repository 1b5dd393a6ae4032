/*
 * Keeps the state of one peripheral manager and declares the handlers that advance it. An
 * application or advertisement is exported, then registered, and the result arrives later with a
 * token identifying the attempt. Handlers for writes and notification changes receive numeric ids
 * rather than pointers, and application(), served() and channelFor() turn these back into entries.
 * Writes wait in pendingWrites_ for an answer, while queue_, gate_ and drainTimer_ are kept once
 * per manager, across all its characteristics. The manager shares ownership of the stack but holds
 * its delegate only weakly.
 */
#pragma once

// Our peripheral role on BlueZ: the GATT server behind our exported application, its
// advertisement, the writes of remote centrals and the notifications we send them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "backends/bluez/bluez_gatt_application.hpp"
#include "backends/bluez/bluez_le_advertisement.hpp"
#include "backends/bluez/bluez_remote_central.hpp"
#include "backends/bluez/bluez_stack.hpp"
#include "backends/bluez/notification_queue.hpp"
#include "backends/bluez/notification_stream_gate.hpp"
#include "backends/shared/identity_table.hpp"
#include "common/anchor.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {

class BluezPeripheralManager final : public ble::PeripheralManager, public StackListener {
 public:
  BluezPeripheralManager(std::shared_ptr<BluezStack> stack, std::weak_ptr<ble::PeripheralManagerDelegate> delegate);
  ~BluezPeripheralManager() override;
  // Deleting the copies also suppresses the implicit moves, so the object stays at the address
  // anchor_ was built from.
  BluezPeripheralManager(const BluezPeripheralManager&) = delete;
  BluezPeripheralManager& operator=(const BluezPeripheralManager&) = delete;

  // ble::PeripheralManager.
  ble::ManagerState state() const override { return reportedState_; }
  void setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate> delegate) override { delegate_ = std::move(delegate); }
  void addService(const std::shared_ptr<ble::MutableService>& service) override;
  void removeAllServices() override;
  void startAdvertising(const ble::AdvertisementData& advertisement) override;
  // True as soon as an advertisement is stored, even while its registration is still none or
  // pending.
  bool isAdvertising() const override { return advertisement_.has_value(); }
  void stopAdvertising() override;
  void respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result) override;
  bool updateValue(const Bytes& value, const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                   const std::vector<std::shared_ptr<ble::Central>>& centrals) override;

  // StackListener.
  void stackChanged() override;
  void connectionLost() override;
  void objectChanged(const ObjectEvent& event) override;

 private:
  enum class Registration { none, pending, registered };

  // A per-device notification socket handed to bluetoothd by AcquireNotify.
  struct NotifyChannel {
    std::shared_ptr<BluezRemoteCentral> central;
    // Owned here alone: destroying the channel destroys the descriptor, which closes the socket
    // and cancels its outstanding waits.
    std::unique_ptr<asio::posix::stream_descriptor> socket;
    // Tells this channel from an earlier or later one of the same central; ChannelKey carries the
    // same number.
    std::uint64_t token = 0;
  };

  struct ServedCharacteristic {
    std::uint64_t id = 0;
    std::shared_ptr<ble::MutableCharacteristic> characteristic;
    // The Value property bluetoothd turns into notifications (before per-device channels).
    std::shared_ptr<Bytes> value = std::make_shared<Bytes>();
    // StartNotify is in force: at least one device has notifications enabled.
    bool notifying = false;
    // Centrals counted as subscribed because they wrote while notifications were enabled.
    std::map<Uuid, std::shared_ptr<BluezRemoteCentral>> inferred;
    // Keyed by central, so a characteristic has at most one channel for each central.
    std::map<Uuid, NotifyChannel> channels;
  };

  struct Application {
    std::uint64_t id = 0;
    std::shared_ptr<ble::MutableService> service;
    std::string rootPath;
    bool perDeviceNotify = false;
    // Null while not exported (before, and after the bus went).
    std::unique_ptr<BluezGattApplication> exported;
    // Stored by value, so a pointer from served() is invalidated when this vector reallocates or
    // its application is erased.
    std::vector<ServedCharacteristic> characteristics;
    Registration registration = Registration::none;
    // onApplicationRegistered() gets a token beside the application id, since the id alone cannot
    // tell two attempts for the same application apart.
    std::uint64_t registrationToken = 0;
    // didAddService has been delivered for it.
    bool confirmed = false;
  };

  struct Advertisement {
    std::vector<Uuid> serviceUuids;
    std::string path;
    std::unique_ptr<BluezLeAdvertisement> exported;
    Registration registration = Registration::none;
    std::uint64_t registrationToken = 0;
  };

  // Keeps the request together with the bluetoothd reply it is owed, so that an answer given later
  // can still reach the right caller.
  struct PendingWrite {
    std::shared_ptr<ble::AttRequest> request;
    WriteReply reply;
    std::uint64_t application = 0;
    bool gated = false;
  };

  // Only declared here, so it can be instantiated only where its definition is visible.
  template <typename Action>
  void toDelegate(Action action);

  bool exportApplication(Application& application);
  void unexport(Application& application);
  void registerApplication(Application& application);
  void onApplicationRegistered(std::uint64_t application, std::uint64_t token, const Outcome<>& outcome);
  void exportAdvertisement();
  void registerAdvertisement();
  void onAdvertisementRegistered(std::uint64_t token, const Outcome<>& outcome);
  void onAdvertisementReleased();
  void ensureRegistrations();

  Application* application(std::uint64_t id);
  ServedCharacteristic* served(std::uint64_t application, std::uint64_t characteristic);
  // Looks up by the characteristic object instead of by ids; owner is an optional output and may
  // be left null when the enclosing application is not needed.
  ServedCharacteristic* served(const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                               Application** owner = nullptr);

  std::shared_ptr<BluezRemoteCentral> centralFor(const std::string& devicePath);
  void onWrite(std::uint64_t application, std::uint64_t characteristic, WriteReply reply, const Bytes& value,
               const RemoteAccess& access);
  void deliverWrite(const std::shared_ptr<ble::AttRequest>& request);
  void onStartNotify(std::uint64_t application, std::uint64_t characteristic);
  void onStopNotify(std::uint64_t application, std::uint64_t characteristic);
  void onAcquireNotify(std::uint64_t application, std::uint64_t characteristic, NotifyChannelReply reply,
                       const RemoteAccess& access);
  // One channel handed to bluetoothd, as long as it is the one open for its central.
  struct ChannelKey {
    std::uint64_t application = 0;
    std::uint64_t characteristic = 0;
    Uuid central;
    // If a central's channel with token 4 is replaced by one with token 5, a key still carrying 4
    // names the old channel and must not act on the new one.
    std::uint64_t token = 0;
  };
  std::pair<ServedCharacteristic*, NotifyChannel*> channelFor(const ChannelKey& key);
  void watchChannel(const ChannelKey& key);
  void onChannelReadable(const ChannelKey& key, const asio::error_code& error);
  // Takes the central by value: it may be the last owner, held by the channel being dropped.
  void unsubscribe(ServedCharacteristic& characteristic, std::shared_ptr<BluezRemoteCentral> central);
  void centralGone(const std::string& devicePath);
  void forgetAllCentrals();
  void answer(PendingWrite& pending, ble::AttResult result);
  void drain();

  std::shared_ptr<BluezStack> stack_;
  // A plain reference, so the loop must outlive the manager. Members initialise in declaration
  // order, so stack_ is already set when this is bound.
  MainLoop& loop_;
  // Has to be locked before each use, as the manager does not keep its delegate alive.
  std::weak_ptr<ble::PeripheralManagerDelegate> delegate_;
  ble::ManagerState reportedState_ = ble::ManagerState::unknown;
  std::uint64_t epoch_ = 0;
  // Starts at 1, while the id fields default to 0, so an unset id differs from the first one taken
  // from here.
  std::uint64_t nextId_ = 1;

  // Held through unique_ptr so that an Application keeps its address when the vector grows or
  // other entries are erased.
  std::vector<std::unique_ptr<Application>> applications_;
  std::optional<Advertisement> advertisement_;
  backend::IdentityTable<std::string, BluezRemoteCentral, backend::Holding::strong> centrals_;
  // Keyed by the request's raw address. The entry's own shared_ptr keeps the request alive, so
  // that address cannot be reused by another request while the entry exists.
  std::map<const ble::AttRequest*, PendingWrite> pendingWrites_;

  NotificationQueue queue_;
  NotificationStreamGate gate_;
  std::unique_ptr<Timer> drainTimer_;

  // Declared last, so it is destroyed first, while the queue, timer and maps above still exist.
  // Keep new members above it.
  Anchor<BluezPeripheralManager> anchor_{*this};
};

}  // namespace nearby::bluez
