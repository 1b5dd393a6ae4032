#pragma once

// A remote device our central uses, with its services and characteristics, and our GATT
// client's work on it.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/bluez/bluez_call.hpp"
#include "backends/shared/identity_table.hpp"
#include "common/anchor.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {

class BluezCentralManager;
class BluezRemoteService;
class BluezStack;

// A characteristic of a peer, valid for one connection.
class BluezRemoteCharacteristic final : public ble::Characteristic {
 public:
  BluezRemoteCharacteristic(std::string path, Uuid uuid, std::uint8_t properties,
                            std::weak_ptr<BluezRemoteService> service);

  Uuid uuid() const override { return uuid_; }
  std::uint8_t properties() const override { return properties_; }
  bool isNotifying() const override { return notifying_; }
  std::optional<Bytes> value() const override { return value_; }
  std::shared_ptr<ble::Service> service() const override;

  const std::string& path() const { return path_; }

 private:
  friend class BluezRemotePeripheral;

  std::string path_;
  Uuid uuid_;
  std::uint8_t properties_;
  std::weak_ptr<BluezRemoteService> service_;
  // What the radio sees; changed when the matching callback is delivered.
  bool notifying_ = false;
  std::optional<Bytes> value_;
  // What has been asked of BlueZ: values are passed on while notifications are wanted.
  bool notificationsWanted_ = false;
  std::deque<Bytes> writes_;
  bool writeInFlight_ = false;
};

// A service of a peer, valid for one connection.
class BluezRemoteService final : public ble::Service {
 public:
  BluezRemoteService(std::string path, Uuid uuid) : path_(std::move(path)), uuid_(uuid) {}

  Uuid uuid() const override { return uuid_; }
  std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics() const override {
    return characteristics_;
  }

  const std::string& path() const { return path_; }

 private:
  friend class BluezRemotePeripheral;

  std::string path_;
  Uuid uuid_;
  std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics_;
};

// One remote device of the adapter in use. The same object stands for the device as long as
// bluetoothd keeps it; its services and characteristics are made anew for each connection.
class BluezRemotePeripheral final : public ble::Peripheral, public std::enable_shared_from_this<BluezRemotePeripheral> {
 public:
  // Works only while `central` lives.
  BluezRemotePeripheral(WeakRef<BluezCentralManager> central, MainLoop& loop, std::string devicePath, Uuid identifier);

  Uuid identifier() const override { return identifier_; }
  ble::PeripheralState state() const override { return state_; }
  void setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) override { delegate_ = std::move(delegate); }
  void discoverServices(const std::vector<Uuid>& services) override;
  std::optional<std::vector<std::shared_ptr<ble::Service>>> services() const override { return services_; }
  void discoverCharacteristics(const std::vector<Uuid>& characteristics,
                               const std::shared_ptr<ble::Service>& service) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) override;
  std::size_t maximumWriteValueLength(ble::WriteType type) const override;
  void writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& characteristic,
                  ble::WriteType type) override;

  const std::string& devicePath() const { return devicePath_; }
  std::shared_ptr<ble::PeripheralDelegate> delegate() const { return delegate_.lock(); }

  // What the central passes on from bluetoothd's objects while we are connected.
  void servicesResolved();
  void serviceRemoved(const std::string& path);
  void valueNotified(const std::string& characteristicPath, const Bytes& value);

 private:
  friend class BluezCentralManager;
  friend class ConnectionRef;
  using Self = std::shared_ptr<BluezRemotePeripheral>;
  using Characteristic = std::shared_ptr<BluezRemoteCharacteristic>;

  // Forgets everything that belonged to the current connection.
  void resetConnection();
  // Our state, not the cached Connected: bluetoothd announces property changes lazily, after
  // it has already answered Connect and Get; the link going down ends our state anyway.
  bool linkUp() const { return state_ == ble::PeripheralState::connected; }
  // Only while the central lives.
  BluezStack& stack() const;

  template <typename Action>
  void toDelegate(Action action);
  // A reply handler that runs `handler(*this, reply)` only while our central and we live and
  // we are still on the connection we are on now.
  template <typename Handler>
  auto onSameConnection(Handler handler);

  void completeServiceDiscovery();
  void reportServices();
  void reportCharacteristics(const std::vector<Uuid>& wanted, const std::shared_ptr<ble::Service>& candidate);
  Characteristic current(const std::shared_ptr<ble::Characteristic>& candidate) const;
  void onNotifyStateReply(const Characteristic& characteristic, bool enabled, const Outcome<>& outcome);
  void sendNextWrite(const Characteristic& characteristic);
  void onWriteReply(const Characteristic& characteristic, const Outcome<>& outcome);

  WeakRef<BluezCentralManager> central_;
  MainLoop& loop_;
  std::string devicePath_;
  Uuid identifier_;
  std::weak_ptr<ble::PeripheralDelegate> delegate_;
  ble::PeripheralState state_ = ble::PeripheralState::disconnected;
  // Bumped by every connection attempt and every end of a connection: replies of an older
  // connection are recognised by it and dropped.
  std::uint64_t connection_ = 0;
  // The wait for our turn before we ask bluetoothd to connect, and how many attempts in a row
  // ended before a link came up (the turn's length depends on it).
  std::unique_ptr<Timer> connectTurn_;
  unsigned unreachedAttempts_ = 0;
  std::optional<std::vector<Uuid>> servicesWanted_;
  std::optional<std::vector<std::shared_ptr<ble::Service>>> services_;
  backend::IdentityTable<std::string, BluezRemoteService, backend::Holding::strong> servicesByPath_;
  backend::IdentityTable<std::string, BluezRemoteCharacteristic, backend::Holding::strong> characteristicsByPath_;
};

// The connection a peripheral is on now, as a reply made for it remembers it.
class ConnectionRef {
 public:
  // `state`: the reply also expects the peripheral still in that state.
  explicit ConnectionRef(const std::shared_ptr<BluezRemotePeripheral>& peripheral,
                         std::optional<ble::PeripheralState> state = std::nullopt)
      : peripheral_(peripheral), connection_(peripheral->connection_), state_(state) {}

  // The peripheral while it and its central live and it is still on that connection; null after.
  std::shared_ptr<BluezRemotePeripheral> current() const {
    auto peripheral = peripheral_.lock();
    if (!peripheral || !peripheral->central_.get() || peripheral->connection_ != connection_) return nullptr;
    if (state_ && peripheral->state_ != *state_) return nullptr;
    return peripheral;
  }

 private:
  std::weak_ptr<BluezRemotePeripheral> peripheral_;
  std::uint64_t connection_;
  std::optional<ble::PeripheralState> state_;
};

}  // namespace nearby::bluez
