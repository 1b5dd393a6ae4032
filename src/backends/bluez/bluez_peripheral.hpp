#pragma once

// The peripheral role on BlueZ: our GATT application, its advertisement, the writes of remote
// centrals and the notifications we send them.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "backends/bluez/bluez_stack.hpp"
#include "backends/bluez/notification_queue.hpp"
#include "backends/bluez/notification_stream_gate.hpp"
#include "backends/shared/identity_table.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {

// A remote central connected to our GATT server.
class BluezRemoteCentral final : public ble::Central {
 public:
  BluezRemoteCentral(Uuid identifier, std::string devicePath)
      : identifier_(identifier), devicePath_(std::move(devicePath)) {}

  Uuid identifier() const override { return identifier_; }
  // Known from the central's first write or subscription; the ATT default before that.
  std::size_t maximumUpdateValueLength() const override;

  const std::string& devicePath() const { return devicePath_; }
  void setMtu(std::uint16_t mtu) { mtu_ = mtu; }

 private:
  Uuid identifier_;
  std::string devicePath_;
  std::uint16_t mtu_ = 23;
};

class BluezPeripheralServer final : public StackListener, public std::enable_shared_from_this<BluezPeripheralServer> {
 public:
  BluezPeripheralServer(std::shared_ptr<BluezStack> stack, std::weak_ptr<ble::PeripheralManagerDelegate> delegate);
  ~BluezPeripheralServer() override;

  void attach(ble::PeripheralManager* manager) { manager_ = manager; }
  void start();

  ble::ManagerState state() const { return reportedState_; }
  void setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate> delegate) { delegate_ = std::move(delegate); }
  void addService(const std::shared_ptr<ble::MutableService>& service);
  void removeAllServices();
  void startAdvertising(const ble::AdvertisementData& advertisement);
  bool isAdvertising() const { return advertisement_.has_value(); }
  void stopAdvertising();
  void respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result);
  bool updateValue(const Bytes& value, const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                   const std::vector<std::shared_ptr<ble::Central>>& centrals);

  // StackListener.
  void stackChanged() override;
  void connectionLost() override;
  void objectChanged(const ObjectEvent& event) override;

 private:
  enum class Registration { none, pending, registered };

  // A per-device notification socket handed to bluetoothd by AcquireNotify.
  struct NotifyChannel {
    std::shared_ptr<BluezRemoteCentral> central;
    std::unique_ptr<asio::posix::stream_descriptor> socket;
    std::uint64_t token = 0;
  };

  struct ExportedCharacteristic {
    std::uint64_t id = 0;
    std::shared_ptr<ble::MutableCharacteristic> characteristic;
    std::string path;
    std::unique_ptr<sdbus::IObject> object;
    // The Value property bluetoothd turns into notifications (before per-device channels).
    std::shared_ptr<Bytes> value = std::make_shared<Bytes>();
    // StartNotify is in force: at least one device has notifications enabled.
    bool notifying = false;
    // Centrals counted as subscribed because they wrote while notifications were enabled.
    std::map<Uuid, std::shared_ptr<BluezRemoteCentral>> inferred;
    std::map<Uuid, NotifyChannel> channels;
  };

  struct Application {
    std::uint64_t id = 0;
    std::shared_ptr<ble::MutableService> service;
    std::string rootPath;
    bool perDeviceNotify = false;
    std::unique_ptr<sdbus::IObject> root;
    std::unique_ptr<sdbus::IObject> serviceObject;
    std::vector<ExportedCharacteristic> characteristics;
    Registration registration = Registration::none;
    std::uint64_t registrationToken = 0;
    // didAddService has been delivered for it.
    bool confirmed = false;
  };

  struct Advertisement {
    std::vector<Uuid> serviceUuids;
    std::string path;
    std::unique_ptr<sdbus::IObject> object;
    Registration registration = Registration::none;
    std::uint64_t registrationToken = 0;
  };

  struct PendingWrite {
    std::shared_ptr<ble::AttRequest> request;
    sdbus::Result<> reply;
    std::uint64_t application = 0;
    bool gated = false;
  };

  template <typename Action>
  void toDelegate(Action action);

  bool exportApplication(Application& application);
  void unexport(Application& application);
  void registerApplication(Application& application);
  void exportAdvertisement();
  void registerAdvertisement();
  void ensureRegistrations();

  Application* application(std::uint64_t id);
  ExportedCharacteristic* exported(std::uint64_t application, std::uint64_t characteristic);
  ExportedCharacteristic* exported(const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                                   Application** owner = nullptr);

  std::shared_ptr<BluezRemoteCentral> centralFor(const std::string& devicePath);
  void onWrite(std::uint64_t application, std::uint64_t characteristic, sdbus::Result<>&& reply,
               const std::vector<std::uint8_t>& value, const std::map<std::string, sdbus::Variant>& options);
  void onStartNotify(std::uint64_t application, std::uint64_t characteristic);
  void onStopNotify(std::uint64_t application, std::uint64_t characteristic);
  void onAcquireNotify(std::uint64_t application, std::uint64_t characteristic,
                       sdbus::Result<sdbus::UnixFd, std::uint16_t>&& reply,
                       const std::map<std::string, sdbus::Variant>& options);
  void watchChannel(std::uint64_t application, std::uint64_t characteristic, const Uuid& central,
                    std::uint64_t token);
  void closeChannel(std::uint64_t application, std::uint64_t characteristic, const Uuid& central,
                    std::uint64_t token);
  // Takes the central by value: it may be the last owner, held by the channel being dropped.
  void unsubscribe(ExportedCharacteristic& characteristic, std::shared_ptr<BluezRemoteCentral> central);
  void centralGone(const std::string& devicePath);
  void forgetAllCentrals();
  void answer(PendingWrite& pending, ble::AttResult result);
  void drain();

  std::shared_ptr<BluezStack> stack_;
  MainLoop& loop_;
  std::weak_ptr<ble::PeripheralManagerDelegate> delegate_;
  ble::PeripheralManager* manager_ = nullptr;
  ble::ManagerState reportedState_ = ble::ManagerState::unknown;
  std::uint64_t epoch_ = 0;
  std::uint64_t nextId_ = 1;

  std::vector<std::unique_ptr<Application>> applications_;
  std::optional<Advertisement> advertisement_;
  backend::IdentityTable<std::string, BluezRemoteCentral, backend::Holding::strong> centrals_;
  std::map<const ble::AttRequest*, PendingWrite> pendingWrites_;

  NotificationQueue queue_;
  NotificationStreamGate gate_;
  std::unique_ptr<Timer> drainTimer_;
};

// The PeripheralManager the radio holds; a thin owner of BluezPeripheralServer.
class BluezPeripheralManager final : public ble::PeripheralManager {
 public:
  BluezPeripheralManager(std::shared_ptr<BluezStack> stack, std::weak_ptr<ble::PeripheralManagerDelegate> delegate);
  ~BluezPeripheralManager() override;

  ble::ManagerState state() const override { return server_->state(); }
  void setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate> delegate) override {
    server_->setDelegate(std::move(delegate));
  }
  void addService(const std::shared_ptr<ble::MutableService>& service) override { server_->addService(service); }
  void removeAllServices() override { server_->removeAllServices(); }
  void startAdvertising(const ble::AdvertisementData& advertisement) override {
    server_->startAdvertising(advertisement);
  }
  bool isAdvertising() const override { return server_->isAdvertising(); }
  void stopAdvertising() override { server_->stopAdvertising(); }
  void respond(const std::shared_ptr<ble::AttRequest>& request, ble::AttResult result) override {
    server_->respond(request, result);
  }
  bool updateValue(const Bytes& value, const std::shared_ptr<ble::MutableCharacteristic>& characteristic,
                   const std::vector<std::shared_ptr<ble::Central>>& centrals) override {
    return server_->updateValue(value, characteristic, centrals);
  }

 private:
  std::shared_ptr<BluezPeripheralServer> server_;
};

}  // namespace nearby::bluez
