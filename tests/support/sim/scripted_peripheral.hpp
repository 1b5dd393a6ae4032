#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "backends/simulated/simulated_host.hpp"
#include "common/bytes.hpp"
#include "loop/manual_loop.hpp"
#include "platform/ble.hpp"
#include "support/sim/recorders.hpp"
#include "support/sim/scripting.hpp"

namespace nearby::sim {

// A peer server driven through a simulated host's peripheral manager: it publishes any GATT
// layout, answers writes as told (or never), turns the messages centrals write into replies of
// the test's choosing and sends any notification values under the platform's flow control.
class ScriptedPeripheral {
 public:
  // Builds the values notified in reply to one complete message a central wrote.
  using Responder = std::function<std::vector<Bytes>(const Bytes& message, const ble::Central& central)>;

  ScriptedPeripheral(ManualLoop& loop, SimulatedHost& host);
  ScriptedPeripheral(const ScriptedPeripheral&) = delete;
  ScriptedPeripheral& operator=(const ScriptedPeripheral&) = delete;

  // An identity service; a characteristic whose properties are 0 is left out.
  static std::shared_ptr<ble::MutableService> identityService(const IdentityUuids& ids,
                                                              std::uint8_t requestProperties = ble::property::write,
                                                              std::uint8_t responseProperties = ble::property::notify);

  // Adds the services one after the other, each once the previous one was confirmed, then
  // advertises `advertised`.
  bool publish(const std::vector<std::shared_ptr<ble::MutableService>>& services, const std::vector<Uuid>& advertised);
  // One well-formed identity service, advertised.
  bool publish(const IdentityUuids& ids) { return publish({identityService(ids)}, {ids.service}); }

  // Writes with response are answered at once with `result` (default success); none leaves
  // them waiting.
  void answerWrites(std::optional<ble::AttResult> result) { answer_ = result; }
  // Each message a central completes by writing frames goes to the responder; its values are
  // notified to that central on the notifying characteristic of the service written to.
  void respondToMessages(Responder responder) { responder_ = std::move(responder); }
  // Queues values for one central (every subscriber when null) on `characteristic` (the first
  // published notifying characteristic when null); refused values wait for the ready callback.
  void notify(std::vector<Bytes> values, std::shared_ptr<ble::Central> central = nullptr,
              std::shared_ptr<ble::MutableCharacteristic> characteristic = nullptr);
  // Runs virtual time until every queued value was taken by the platform.
  bool waitUntilSent();

  // Every write request received, in order.
  const std::vector<std::shared_ptr<ble::AttRequest>>& writes() const { return writes_; }
  // The centrals subscribed now.
  const std::vector<std::shared_ptr<ble::Central>>& subscribers() const { return subscribers_; }
  const std::vector<std::shared_ptr<ble::MutableService>>& services() const { return services_; }

  // The first published characteristic with that uuid, or null.
  std::shared_ptr<ble::MutableCharacteristic> characteristic(const Uuid& uuid) const;

  // Every callback so far. Its `react` is this peer's own; leave it alone.
  PeripheralRecorder& events() { return *recorder_; }
  ble::PeripheralManager& manager() { return *manager_; }

 private:
  struct Outgoing {
    Bytes value;
    std::shared_ptr<ble::MutableCharacteristic> characteristic;
    std::shared_ptr<ble::Central> central;
  };

  void received(ble::PeripheralManager& manager, const std::vector<std::shared_ptr<ble::AttRequest>>& requests);
  void collect(const ble::AttRequest& request);
  std::shared_ptr<ble::MutableCharacteristic> notifyingCharacteristic(
      const std::shared_ptr<ble::MutableCharacteristic>& sibling) const;
  void pump();

  ManualLoop& loop_;
  std::shared_ptr<PeripheralRecorder> recorder_ = std::make_shared<PeripheralRecorder>();
  std::unique_ptr<ble::PeripheralManager> manager_;
  std::vector<std::shared_ptr<ble::MutableService>> services_;
  std::optional<ble::AttResult> answer_ = ble::AttResult::success;
  Responder responder_;
  std::vector<std::shared_ptr<ble::AttRequest>> writes_;
  std::vector<std::shared_ptr<ble::Central>> subscribers_;
  // Frames of a message still being written, per central and characteristic: a client may run
  // exchanges on several services at once.
  std::map<std::pair<Uuid, const ble::MutableCharacteristic*>, std::vector<Bytes>> partial_;
  std::deque<Outgoing> outgoing_;
};

}  // namespace nearby::sim
