#include "radio/nearby_apple_radio.hpp"

#include <utility>

namespace nearby {
namespace {

constexpr double sweepInterval = 2.0;

}  // namespace

const Uuid NearbyAppleRadio::serviceId = identityServiceId;
const Uuid NearbyAppleRadio::requestId = identityRequestId;
const Uuid NearbyAppleRadio::responseId = identityResponseId;

NearbyAppleRadio::NearbyAppleRadio(Uuid owner, bool active, EmitCallback emit, RadioContext context)
    : owner_(owner),
      token_(Uuid::random(context.random).text()),
      emit_(std::move(emit)),
      context_(context),
      activity_(active) {}

NearbyAppleRadio::~NearbyAppleRadio() = default;

bool NearbyAppleRadio::ready() const {
  if (!activity_.active()) return false;
  if (activity_.scan && !(central_ && central_->state() == ble::ManagerState::poweredOn)) return false;
  if (activity_.advertise && !(peripheral_ && peripheral_->state() == ble::ManagerState::poweredOn)) {
    return false;
  }
  return true;
}

void NearbyAppleRadio::configure(bool advertise, bool scan) {
  if (activity_.closed) return;
  activity_.configure(advertise, scan);
  reconcile();
}

void NearbyAppleRadio::setActive(bool active) {
  if (activity_.closed) return;
  activity_.setActive(active);
  reconcile();
}

void NearbyAppleRadio::close() {
  if (activity_.closed) return;
  activity_.close();
  reconcile();
  if (central_) central_->setDelegate({});
  if (peripheral_) peripheral_->setDelegate({});
}

bool NearbyAppleRadio::respond(const std::string& requestId, const std::optional<std::string>& payload) {
  return server_.respond(requestId, payload);
}

void NearbyAppleRadio::event(const std::string& name, JsonObject fields) {
  fields["token"] = token_;
  emit_(name, std::move(fields));
}

// ---- Reconciliation --------------------------------------------------------------------------

void NearbyAppleRadio::reconcile() {
  const ble::ManagerOptions noPowerAlert{.showPowerAlert = false};
  if (activity_.requiresCentral() && !central_) {
    central_ = context_.platform.makeCentralManager(anchor_.weak<ble::CentralManagerDelegate>(), noPowerAlert);
  }
  if (activity_.requiresPeripheral() && !peripheral_) {
    peripheral_ = context_.platform.makePeripheralManager(anchor_.weak<ble::PeripheralManagerDelegate>(), noPowerAlert);
  }

  // The parent may close the radio from inside any event raised here; that close has reconciled
  // already, and this pass must not go on with what it had computed before.
  const bool wasClosed = activity_.closed;
  const bool isReady = ready();
  if (available_ != isReady) {
    available_ = isReady;
    event("onNearbyState", {{"available", isReady}});
    if (activity_.closed != wasClosed) return;
  }

  if (isReady && activity_.advertise) {
    if (!server_.published() && peripheral_) server_.publish(*peripheral_);
  } else {
    server_.withdraw();
  }

  if (isReady && activity_.scan && central_) {
    if (!central_->isScanning()) {
      central_->scanForPeripherals({serviceId}, ble::ScanOptions{.allowDuplicates = true});
    }
  } else {
    tearDownCentral();
    if (activity_.closed != wasClosed) return;
  }

  if (!isReady) {
    timer_.reset();
    return;
  }
  if (!timer_) {
    // Started once and never rescheduled, so reconciliation does not disturb the rhythm.
    timer_ = context_.loop.startTimer(sweepInterval, true,
                                      anchor_.guard([](NearbyAppleRadio& radio) { radio.sweep(); }));
  }
}

void NearbyAppleRadio::tearDownCentral() {
  if (central_ && central_->isScanning()) central_->stopScan();
  client_.forgetAll();
}

// ---- Platform callbacks ----------------------------------------------------------------------

void NearbyAppleRadio::didUpdateState(ble::CentralManager&) {
  if (!activity_.closed) reconcile();
}

void NearbyAppleRadio::didUpdateState(ble::PeripheralManager&) {
  if (!activity_.closed) reconcile();
}

void NearbyAppleRadio::didAddService(ble::PeripheralManager& manager,
                                     const std::shared_ptr<ble::MutableService>& service,
                                     const ble::OptionalError& error) {
  server_.didAddService(manager, service, error);
}

void NearbyAppleRadio::didSubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                                    const std::shared_ptr<ble::MutableCharacteristic>& characteristic) {
  server_.didSubscribe(central, characteristic);
}

void NearbyAppleRadio::didUnsubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                                      const std::shared_ptr<ble::MutableCharacteristic>& characteristic) {
  server_.didUnsubscribe(central, characteristic);
}

void NearbyAppleRadio::didReceiveWriteRequests(ble::PeripheralManager& manager,
                                               const std::vector<std::shared_ptr<ble::AttRequest>>& requests) {
  server_.didReceiveWriteRequests(manager, requests);
}

void NearbyAppleRadio::isReadyToUpdateSubscribers(ble::PeripheralManager&) { server_.drainNotifications(); }

void NearbyAppleRadio::didDiscover(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                                   const ble::AdvertisementData&, int) {
  client_.didDiscover(manager, peripheral);
}

void NearbyAppleRadio::didConnect(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral) {
  client_.didConnect(manager, peripheral);
}

void NearbyAppleRadio::didFailToConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                                        const ble::OptionalError&) {
  client_.disconnected(peripheral);
}

void NearbyAppleRadio::didDisconnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral,
                                     const ble::OptionalError&) {
  client_.disconnected(peripheral);
}

void NearbyAppleRadio::didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                           const ble::OptionalError& error) {
  client_.didDiscoverServices(peripheral, error);
}

void NearbyAppleRadio::didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                  const std::shared_ptr<ble::Service>& service,
                                                  const ble::OptionalError& error) {
  client_.didDiscoverCharacteristics(peripheral, service, error);
}

void NearbyAppleRadio::didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                                  const ble::OptionalError& error) {
  client_.didUpdateNotificationState(peripheral, characteristic, error);
}

void NearbyAppleRadio::didWriteValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                     const std::shared_ptr<ble::Characteristic>& characteristic,
                                     const ble::OptionalError& error) {
  client_.didWriteValue(peripheral, characteristic, error);
}

void NearbyAppleRadio::didUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                                      const std::shared_ptr<ble::Characteristic>& characteristic,
                                      const ble::OptionalError& error) {
  client_.didUpdateValue(peripheral, characteristic, error);
}

void NearbyAppleRadio::didModifyServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                                         const std::vector<std::shared_ptr<ble::Service>>& invalidated) {
  client_.didModifyServices(peripheral, invalidated);
}

// ---- Periodic sweep --------------------------------------------------------------------------

void NearbyAppleRadio::sweep() {
  if (!ready()) {
    reconcile();
    return;
  }
  const double time = context_.loop.uptime();
  client_.sweep(time);
  if (activity_.closed) return;  // closed from inside a loss report
  server_.sweep(time);
}

}  // namespace nearby
