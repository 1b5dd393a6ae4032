#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "backends/shared/identity_table.hpp"
#include "backends/simulated/medium.hpp"
#include "backends/simulated/sim_host_context.hpp"
#include "common/anchor.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::sim {

class SimCentralManager;
class SimService;

class SimCharacteristic final : public ble::Characteristic {
 public:
  SimCharacteristic(const CharacteristicRecord& record, std::weak_ptr<SimService> service)
      : record_(record), service_(std::move(service)) {}

  Uuid uuid() const override { return record_.uuid; }
  std::uint8_t properties() const override { return record_.properties; }
  bool isNotifying() const override { return notifying_; }
  std::optional<Bytes> value() const override { return value_; }
  std::shared_ptr<ble::Service> service() const override;

  AttributeHandle handle() const { return record_.handle; }
  void setNotifying(bool notifying) { notifying_ = notifying; }
  void setValue(Bytes value) { value_ = std::move(value); }

 private:
  CharacteristicRecord record_;
  std::weak_ptr<SimService> service_;
  bool notifying_ = false;
  std::optional<Bytes> value_;
};

class SimService final : public ble::Service {
 public:
  explicit SimService(const ServiceRecord& record) : record_(record) {}

  Uuid uuid() const override { return record_.uuid; }
  std::optional<std::vector<std::shared_ptr<ble::Characteristic>>> characteristics() const override;

  AttributeHandle handle() const { return record_.handle; }
  // Adds what is not known yet; a later discovery never replaces objects already handed out.
  void addCharacteristics(const std::vector<std::shared_ptr<SimCharacteristic>>& characteristics);

 private:
  ServiceRecord record_;
  std::optional<std::vector<std::shared_ptr<SimCharacteristic>>> characteristics_;
};

// One remote host as this central sees it. The object and its identifier stay the same across
// connections; service and characteristic objects are made afresh for every connection, so a
// stale object from an earlier connection is recognisably foreign.
class SimPeripheral final : public ble::Peripheral, public std::enable_shared_from_this<SimPeripheral> {
 public:
  SimPeripheral(WeakRef<SimCentralManager> manager, HostAddress remote, Uuid identifier)
      : manager_(std::move(manager)), remote_(remote), identifier_(identifier) {}

  Uuid identifier() const override { return identifier_; }
  ble::PeripheralState state() const override { return state_; }
  void setDelegate(std::weak_ptr<ble::PeripheralDelegate> delegate) override { delegate_ = std::move(delegate); }
  void discoverServices(const std::vector<Uuid>& services) override;
  std::optional<std::vector<std::shared_ptr<ble::Service>>> services() const override;
  void discoverCharacteristics(const std::vector<Uuid>& characteristics,
                               const std::shared_ptr<ble::Service>& service) override;
  void setNotifyValue(bool enabled, const std::shared_ptr<ble::Characteristic>& characteristic) override;
  std::size_t maximumWriteValueLength(ble::WriteType type) const override;
  void writeValue(const Bytes& value, const std::shared_ptr<ble::Characteristic>& characteristic,
                  ble::WriteType type) override;

  // Driven by the manager.
  const HostAddress& remote() const { return remote_; }
  std::optional<ConnectionId> connection() const { return connection_; }
  // No id: the attempt never reaches the air (a stalled connect).
  void connecting(std::optional<ConnectionId> id);
  void opened(const ConnectAccept& accept);
  void closing() { state_ = ble::PeripheralState::disconnecting; }
  void closed();
  void receive(const PeripheralMessage& message);

 private:
  using Callback = std::function<void(ble::PeripheralDelegate&, const std::shared_ptr<ble::Peripheral>&)>;
  void deliver(Callback callback);
  void deliverServicesError(const char* message);
  void deliverCharacteristicsError(const std::shared_ptr<ble::Service>& service, const char* message);
  void deliverNotificationError(const std::shared_ptr<ble::Characteristic>& characteristic, const char* message);
  void deliverWriteError(const std::shared_ptr<ble::Characteristic>& characteristic, ble::Error error);
  bool connected() const { return state_ == ble::PeripheralState::connected && connection_.has_value(); }
  // The object if it belongs to the current connection.
  std::shared_ptr<SimService> own(const std::shared_ptr<ble::Service>& service) const;
  std::shared_ptr<SimCharacteristic> own(const std::shared_ptr<ble::Characteristic>& characteristic) const;

  void received(const ServicesReply& reply);
  void received(const CharacteristicsReply& reply);
  void received(const NotificationStateReply& reply);
  void received(const WriteReply& reply);
  void received(const Notification& notification);
  void received(const ServicesInvalidated& invalidated);

  WeakRef<SimCentralManager> manager_;
  const HostAddress remote_;
  const Uuid identifier_;
  ble::PeripheralState state_ = ble::PeripheralState::disconnected;
  std::weak_ptr<ble::PeripheralDelegate> delegate_;
  std::optional<ConnectionId> connection_;
  std::size_t maximumWriteLength_ = 512;
  std::optional<std::vector<std::shared_ptr<SimService>>> services_;
  // Every object handed out on the current connection, by handle.
  backend::IdentityTable<AttributeHandle, SimService, backend::Holding::strong> serviceObjects_;
  backend::IdentityTable<AttributeHandle, SimCharacteristic, backend::Holding::strong> characteristicObjects_;
  // Writes with response waiting for their answer, with the object the caller wrote to.
  std::map<WriteId, std::shared_ptr<ble::Characteristic>> pendingWrites_;
};

// The central role of one host.
class SimCentralManager final : public ble::CentralManager, public CentralEndpoint {
 public:
  SimCentralManager(MainLoop& loop, WeakRef<SimHostContext> host, std::weak_ptr<ble::CentralManagerDelegate> delegate);
  ~SimCentralManager() override;
  SimCentralManager(const SimCentralManager&) = delete;
  SimCentralManager& operator=(const SimCentralManager&) = delete;

  ble::ManagerState state() const override { return state_; }
  void setDelegate(std::weak_ptr<ble::CentralManagerDelegate> delegate) override { delegate_ = std::move(delegate); }
  bool isScanning() const override { return scanning_; }
  void scanForPeripherals(const std::vector<Uuid>& services, ble::ScanOptions options) override;
  void stopScan() override;
  void connect(const std::shared_ptr<ble::Peripheral>& peripheral) override;
  void cancelPeripheralConnection(const std::shared_ptr<ble::Peripheral>& peripheral) override;

  void advertisementReceived(const HostAddress& from, const ble::AdvertisementData& data) override;
  void connectionOpened(ConnectionId id, const ConnectAccept& accept) override;
  void connectionFailed(ConnectionId id) override;
  void connectionClosed(ConnectionId id) override;
  void receive(ConnectionId id, const PeripheralMessage& message) override;

  // Driven by the host.
  void powerChanged();
  // Leaves the host: every connection ends without callbacks; with `tellPeers` the peers hear of
  // it, otherwise the medium has already dropped them.
  void detach(bool tellPeers);
  std::shared_ptr<ble::Peripheral> peripheralFor(const HostAddress& remote) const;
  // Links on the air: open, closing, and the attempt being set up.
  std::size_t connectionCount() const { return connections_.size(); }

  // Used by the peripherals.
  void post(std::function<void()> task) { loop_.post(std::move(task)); }
  SimUsage* usage();
  SimFault takeFault(SimOperation operation);
  void applyRawWriteHook(RawWrite& write);
  void send(ConnectionId id, CentralMessage message);
  WriteId nextWriteId() { return nextWriteId_++; }

 private:
  using Callback = std::function<void(ble::CentralManagerDelegate&, ble::CentralManager&)>;
  void deliver(Callback callback);
  void deliverFailure(const std::shared_ptr<ble::Peripheral>& peripheral, const char* message);
  void deliverDisconnect(const std::shared_ptr<ble::Peripheral>& peripheral, ble::OptionalError error);
  std::shared_ptr<SimPeripheral> own(const std::shared_ptr<ble::Peripheral>& peripheral) const;
  std::shared_ptr<SimPeripheral> peripheralObject(const HostAddress& remote);
  void reportInitialState();
  // Ends every connection this manager holds; with callbacks, as a power loss does.
  void endConnections(bool tellPeers, bool withCallbacks);
  // A controller sets up one connection at a time (HCI_LE_Create_Connection is answered Command
  // Disallowed while another is pending, Bluetooth Core Vol 4, Part E, 7.8.12), so the stack
  // queues the rest: the next queued attempt goes out once the one on the air has opened or
  // failed.
  void initiateNext();
  void initiatorDone(ConnectionId id);

  MainLoop& loop_;
  WeakRef<SimHostContext> host_;
  std::weak_ptr<ble::CentralManagerDelegate> delegate_;
  ble::ManagerState state_ = ble::ManagerState::unknown;
  bool stateReported_ = false;
  bool scanning_ = false;
  std::vector<Uuid> scanFilter_;
  bool allowDuplicates_ = false;
  std::set<HostAddress> reportedThisScan_;
  backend::IdentityTable<HostAddress, SimPeripheral, backend::Holding::strong> peripherals_;
  std::map<ConnectionId, std::shared_ptr<SimPeripheral>> connections_;
  // Attempts waiting for the initiator, in the order they were asked for.
  std::deque<std::shared_ptr<SimPeripheral>> queuedAttempts_;
  std::optional<ConnectionId> initiating_;
  WriteId nextWriteId_ = 1;
  Anchor<SimCentralManager> anchor_{*this};
};

}  // namespace nearby::sim
