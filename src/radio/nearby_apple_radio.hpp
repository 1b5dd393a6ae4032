#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/anchor.hpp"
#include "common/json.hpp"
#include "common/secure_random.hpp"
#include "common/uuid.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"
#include "radio/nearby_radio_client.hpp"
#include "radio/nearby_radio_server.hpp"
#include "radio/radio_context.hpp"
#include "radio/radio_records.hpp"
#include "radio/radio_role.hpp"

namespace nearby {

// The helper's Bluetooth LE presence between "open" and "close": a GATT server of the identity
// service (peripheral role) and a client that challenges peers advertising it (central role).
// The radio owns the managers and both roles; it works out what should run, sweeps, and hands
// each platform callback to the role it concerns. Main thread only.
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
  std::size_t linkCount() const { return client_.linkCount(); }
  std::size_t deviceCount() const { return client_.deviceCount(); }
  std::size_t subscriberCount() const { return server_.subscriberCount(); }
  std::size_t requestCount() const { return server_.requestCount(); }
  std::size_t requestTimeCount() const { return server_.requestTimeCount(); }
  bool sweeping() const { return timer_ != nullptr; }

 private:
  // What the role objects read of the radio and ask of it.
  class Roles final : public RadioRoleOwner {
   public:
    explicit Roles(NearbyAppleRadio& radio) : radio_(radio) {}
    bool serving() const override { return radio_.ready() && radio_.activity_.advertise; }
    bool scanning() const override { return radio_.ready() && radio_.activity_.scan; }
    bool closed() const override { return radio_.activity_.closed; }
    double now() const override { return radio_.context_.loop.uptime(); }
    const SecureRandom& random() const override { return radio_.context_.random; }
    void event(const std::string& name, JsonObject fields) override { radio_.event(name, std::move(fields)); }
    ble::CentralManager* centralManager() const override { return radio_.central_.get(); }
    ble::PeripheralManager* peripheralManager() const override { return radio_.peripheral_.get(); }
    std::weak_ptr<ble::PeripheralDelegate> peerDelegate() const override {
      return radio_.anchor_.weak<ble::PeripheralDelegate>();
    }

   private:
    NearbyAppleRadio& radio_;
  };

  void reconcile();
  void tearDownCentral();
  void event(const std::string& name, JsonObject fields);
  void sweep();

  const Uuid owner_;
  const std::string token_;
  EmitCallback emit_;
  RadioContext context_;
  std::unique_ptr<ble::CentralManager> central_;
  std::unique_ptr<ble::PeripheralManager> peripheral_;
  NearbyRadioActivity activity_;
  std::optional<bool> available_;
  std::unique_ptr<Timer> timer_;
  // After the managers: the roles, which reach them through `roles_`, are released first.
  Roles roles_{*this};
  NearbyRadioClient client_{roles_};
  NearbyRadioServer server_{roles_};

  // What platform objects and the sweep timer hold: it expires first as the radio goes, so no
  // callback or tick can reach a radio whose other fields are being released.
  Anchor<NearbyAppleRadio> anchor_{*this};
};

}  // namespace nearby
