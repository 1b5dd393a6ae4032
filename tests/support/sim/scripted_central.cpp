#include "support/sim/scripted_central.hpp"

#include <algorithm>
#include <utility>

#include "backends/simulated/att_error.hpp"
#include "support/sim/frames.hpp"

namespace nearby::sim {
namespace {

constexpr std::uint8_t attUnlikelyError = 0x0E;

template <class Objects>
auto firstWithUuid(const Objects& objects, const Uuid& uuid) -> typename Objects::value_type {
  auto found = std::find_if(objects.begin(), objects.end(), [&](const auto& object) { return object->uuid() == uuid; });
  return found == objects.end() ? nullptr : *found;
}

}  // namespace

ScriptedCentral::ScriptedCentral(ManualLoop& loop, SimulatedHost& host, IdentityUuids ids)
    : loop_(loop), host_(host), ids_(ids) {
  recorder_->react = [this](const CentralEvent& event) {
    if (event.name == "didWriteValue") {
      auto code = event.error ? attErrorCode(*event.error).value_or(attUnlikelyError) : std::uint8_t{0};
      answers_.push_back(code);
    } else if (event.name == "didUpdateValue" && event.value) {
      notifications_.push_back(*event.value);
    }
  };
  host_.setRawWriteHook([offset = std::weak_ptr<std::size_t>(nextOffset_)](RawWrite& write) {
    if (auto next = offset.lock()) write.offset = std::exchange(*next, 0);
  });
  manager_ = host_.makeCentralManager(recorder_, {});
}

bool ScriptedCentral::waitFor(const char* name, std::size_t before) {
  return runUntil(loop_, [&] { return recorder_->count(name) > before; });
}

bool ScriptedCentral::connect(const SimulatedHost& server) {
  if (!runUntil(loop_, [&] { return manager_->state() == ble::ManagerState::poweredOn; })) return false;
  manager_->scanForPeripherals({ids_.service}, {.allowDuplicates = true});
  // The advertisement interval bounds the wait.
  bool found = runUntil(
      loop_, [&] { return host_.peripheralFor(server) != nullptr; }, 2 * defaultWait);
  manager_->stopScan();
  if (!found) return false;
  peripheral_ = host_.peripheralFor(server);
  peripheral_->setDelegate(recorder_);
  auto connected = recorder_->count("didConnect");
  auto failed = recorder_->count("didFailToConnect");
  manager_->connect(peripheral_);
  runUntil(loop_,
           [&] { return recorder_->count("didConnect") > connected || recorder_->count("didFailToConnect") > failed; });
  return peripheral_->state() == ble::PeripheralState::connected;
}

bool ScriptedCentral::discover() {
  if (!peripheral_) return false;
  auto before = recorder_->count("didDiscoverServices");
  peripheral_->discoverServices({ids_.service});
  if (!waitFor("didDiscoverServices", before) || recorder_->last("didDiscoverServices")->error) return false;
  service_ = firstWithUuid(peripheral_->services().value_or(std::vector<std::shared_ptr<ble::Service>>{}),
                           ids_.service);
  if (!service_) return false;
  before = recorder_->count("didDiscoverCharacteristics");
  peripheral_->discoverCharacteristics({ids_.request, ids_.response}, service_);
  if (!waitFor("didDiscoverCharacteristics", before) || recorder_->last("didDiscoverCharacteristics")->error) {
    return false;
  }
  auto characteristics = service_->characteristics().value_or(std::vector<std::shared_ptr<ble::Characteristic>>{});
  request_ = firstWithUuid(characteristics, ids_.request);
  response_ = firstWithUuid(characteristics, ids_.response);
  return request_ && response_;
}

bool ScriptedCentral::subscribe() {
  if (!peripheral_ || !response_) return false;
  auto before = recorder_->count("didUpdateNotificationState");
  peripheral_->setNotifyValue(true, response_);
  return waitFor("didUpdateNotificationState", before) && response_->isNotifying();
}

bool ScriptedCentral::open(const SimulatedHost& server) { return connect(server) && discover() && subscribe(); }

bool ScriptedCentral::unsubscribe() {
  if (!peripheral_ || !response_) return false;
  auto before = recorder_->count("didUpdateNotificationState");
  peripheral_->setNotifyValue(false, response_);
  return waitFor("didUpdateNotificationState", before) && !response_->isNotifying();
}

bool ScriptedCentral::disconnect() {
  if (!peripheral_) return false;
  auto disconnected = recorder_->count("didDisconnect");
  auto failed = recorder_->count("didFailToConnect");
  manager_->cancelPeripheralConnection(peripheral_);
  runUntil(loop_, [&] {
    return recorder_->count("didDisconnect") > disconnected || recorder_->count("didFailToConnect") > failed;
  });
  return peripheral_->state() == ble::PeripheralState::disconnected;
}

void ScriptedCentral::send(const Bytes& value, WriteOptions options) {
  if (!peripheral_) return;
  *nextOffset_ = options.offset;
  peripheral_->writeValue(value, options.target ? options.target : request_, options.type);
  *nextOffset_ = 0;
}

std::optional<std::uint8_t> ScriptedCentral::write(const Bytes& value, WriteOptions options) {
  auto before = recorder_->count("didWriteValue");
  send(value, options);
  if (!waitFor("didWriteValue", before)) return std::nullopt;
  return answers_.back();
}

std::optional<std::uint8_t> ScriptedCentral::writeMessage(const Bytes& message, std::size_t mtu) {
  std::optional<std::uint8_t> answer;
  for (const auto& frame : framesOf(message, mtu)) {
    answer = write(frame);
    if (answer != std::uint8_t{0}) break;
  }
  return answer;
}

bool ScriptedCentral::waitForNotifications(std::size_t count) {
  return runUntil(loop_, [&] { return notifications_.size() >= count; });
}

std::optional<Bytes> ScriptedCentral::waitForMessage() {
  runUntil(loop_, [&] { return messageOf(notifications_).has_value(); });
  return messageOf(notifications_);
}

}  // namespace nearby::sim
