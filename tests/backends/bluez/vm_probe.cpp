// One identity-service round trip between two adapters of a real bluetoothd, through the
// backend alone: hci0 publishes and advertises the service and answers each write with a
// notification of the reversed bytes; hci1 scans, connects, subscribes, writes and checks the
// answer. Run inside the VM (tests/vm/bluez-probe-guest.sh); exit status 0 on success. Prints its steps.

#include <cstdio>
#include <memory>

#include "backends/bluez/bluez_platform.hpp"

namespace nearby {
namespace {

const Uuid serviceId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA20");
const Uuid requestId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA21");
const Uuid responseId = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA22");
const Bytes challenge{1, 2, 3, 4, 5, 6, 7, 8};

class Probe final : public ble::CentralManagerDelegate,
                    public ble::PeripheralDelegate,
                    public ble::PeripheralManagerDelegate,
                    public std::enable_shared_from_this<Probe> {
 public:
  explicit Probe(AsioLoop& loop) : loop_(loop) {}

  void start(ble::Platform& server, ble::Platform& client) {
    peripheralManager_ = server.makePeripheralManager(weak_from_this(), {});
    centralManager_ = client.makeCentralManager(weak_from_this(), {});
  }
  int status() const { return status_; }

  // Server side, on hci0.
  void didUpdateState(ble::PeripheralManager& manager) override {
    step("server state " + std::to_string(static_cast<int>(manager.state())));
    if (manager.state() != ble::ManagerState::poweredOn || service_) return;
    request_ = std::make_shared<ble::MutableCharacteristic>(requestId, ble::property::write,
                                                            ble::permission::writeable);
    response_ = std::make_shared<ble::MutableCharacteristic>(responseId, ble::property::notify,
                                                             ble::permission::readable);
    service_ = std::make_shared<ble::MutableService>(serviceId, true);
    service_->setCharacteristics({request_, response_});
    manager.addService(service_);
  }
  void didAddService(ble::PeripheralManager& manager, const std::shared_ptr<ble::MutableService>&,
                     const ble::OptionalError& error) override {
    if (error) return finish(1, "addService failed: " + error->message);
    step("service added");
    manager.startAdvertising(ble::AdvertisementData{{serviceId}});
  }
  void didSubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>& central,
                    const std::shared_ptr<ble::MutableCharacteristic>&) override {
    step("central subscribed, update length " + std::to_string(central->maximumUpdateValueLength()));
  }
  void didUnsubscribe(ble::PeripheralManager&, const std::shared_ptr<ble::Central>&,
                      const std::shared_ptr<ble::MutableCharacteristic>&) override {
    step("central unsubscribed");
  }
  void didReceiveWriteRequests(ble::PeripheralManager& manager,
                               const std::vector<std::shared_ptr<ble::AttRequest>>& requests) override {
    const auto& request = requests.front();
    step("write received");
    manager.respond(request, ble::AttResult::success);
    Bytes answer(request->value->rbegin(), request->value->rend());
    if (!manager.updateValue(answer, response_, {request->central})) step("notification refused");
  }
  void isReadyToUpdateSubscribers(ble::PeripheralManager&) override {}

  // Client side, on hci1.
  void didUpdateState(ble::CentralManager& manager) override {
    step("client state " + std::to_string(static_cast<int>(manager.state())));
    if (manager.state() == ble::ManagerState::poweredOn && !manager.isScanning()) {
      manager.scanForPeripherals({serviceId}, ble::ScanOptions{true});
    }
  }
  void didDiscover(ble::CentralManager& manager, const std::shared_ptr<ble::Peripheral>& peripheral,
                   const ble::AdvertisementData&, int rssi) override {
    if (peer_) return;
    step("discovered, rssi " + std::to_string(rssi));
    peer_ = peripheral;
    peer_->setDelegate(weak_from_this());
    manager.connect(peer_);
  }
  void didConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>& peripheral) override {
    step("connected");
    peripheral->discoverServices({serviceId});
  }
  void didFailToConnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&,
                        const ble::OptionalError& error) override {
    finish(1, "connect failed: " + (error ? error->message : std::string("?")));
  }
  void didDisconnect(ble::CentralManager&, const std::shared_ptr<ble::Peripheral>&,
                     const ble::OptionalError&) override {
    if (answered_) return finish(0, "disconnected after the exchange");
    finish(1, "disconnected early");
  }
  void didDiscoverServices(const std::shared_ptr<ble::Peripheral>& peripheral,
                           const ble::OptionalError& error) override {
    if (error) return finish(1, "service discovery failed: " + error->message);
    if (!peripheral->services() || peripheral->services()->empty()) return finish(1, "no service");
    step("services resolved");
    peripheral->discoverCharacteristics({requestId, responseId}, peripheral->services()->front());
  }
  void didDiscoverCharacteristics(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Service>& service,
                                  const ble::OptionalError& error) override {
    const auto characteristics = service->characteristics();
    if (error || !characteristics) return finish(1, "no characteristics");
    for (const auto& characteristic : *characteristics) {
      if (characteristic->uuid() == requestId && (characteristic->properties() & ble::property::write)) {
        remoteRequest_ = characteristic;
      }
      if (characteristic->uuid() == responseId && (characteristic->properties() & ble::property::notify)) {
        remoteResponse_ = characteristic;
      }
    }
    if (!remoteRequest_ || !remoteResponse_) return finish(1, "characteristics missing");
    step("characteristics found, write limit " +
         std::to_string(peripheral->maximumWriteValueLength(ble::WriteType::withResponse)));
    peripheral->setNotifyValue(true, remoteResponse_);
  }
  void didUpdateNotificationState(const std::shared_ptr<ble::Peripheral>& peripheral,
                                  const std::shared_ptr<ble::Characteristic>& characteristic,
                                  const ble::OptionalError& error) override {
    if (error || !characteristic->isNotifying()) return finish(1, "subscription failed");
    step("subscribed");
    peripheral->writeValue(challenge, remoteRequest_, ble::WriteType::withResponse);
  }
  void didWriteValue(const std::shared_ptr<ble::Peripheral>&, const std::shared_ptr<ble::Characteristic>&,
                     const ble::OptionalError& error) override {
    if (error) return finish(1, "write failed: " + error->message);
    step("write confirmed");
  }
  void didUpdateValue(const std::shared_ptr<ble::Peripheral>& peripheral,
                      const std::shared_ptr<ble::Characteristic>& characteristic, const ble::OptionalError&) override {
    if (characteristic->value() != Bytes(challenge.rbegin(), challenge.rend())) return finish(1, "wrong answer");
    step("answer received");
    answered_ = true;
    centralManager_->cancelPeripheralConnection(peripheral);
  }
  void didModifyServices(const std::shared_ptr<ble::Peripheral>&,
                         const std::vector<std::shared_ptr<ble::Service>>&) override {
    step("services modified");
  }

  void finish(int status, const std::string& why) {
    if (status_ >= 0) return;
    step(why);
    status_ = status;
    loop_.stop();
  }

 private:
  void step(const std::string& text) {
    std::printf("%8.3f %s\n", loop_.uptime(), text.c_str());
    std::fflush(stdout);
  }

  AsioLoop& loop_;
  int status_ = -1;
  std::unique_ptr<ble::PeripheralManager> peripheralManager_;
  std::unique_ptr<ble::CentralManager> centralManager_;
  std::shared_ptr<ble::MutableService> service_;
  std::shared_ptr<ble::MutableCharacteristic> request_;
  std::shared_ptr<ble::MutableCharacteristic> response_;
  std::shared_ptr<ble::Peripheral> peer_;
  std::shared_ptr<ble::Characteristic> remoteRequest_;
  std::shared_ptr<ble::Characteristic> remoteResponse_;
  bool answered_ = false;
};

}  // namespace
}  // namespace nearby

int main() {
  nearby::AsioLoop loop;
  auto server = nearby::makeBluezPlatform(loop, nearby::BluezOptions{"hci0", ""});
  auto client = nearby::makeBluezPlatform(loop, nearby::BluezOptions{"hci1", ""});
  auto probe = std::make_shared<nearby::Probe>(loop);
  probe->start(*server, *client);
  auto deadline = loop.startTimer(90.0, false, [&] { probe->finish(2, "timed out"); });
  loop.run();
  return probe->status();
}
