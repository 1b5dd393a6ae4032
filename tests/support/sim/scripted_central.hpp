#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "backends/simulated/simulated_host.hpp"
#include "common/bytes.hpp"
#include "loop/manual_loop.hpp"
#include "platform/ble.hpp"
#include "support/sim/recorders.hpp"
#include "support/sim/scripting.hpp"

namespace nearby::sim {

// How a scripted client writes one value.
struct WriteOptions {
  std::size_t offset = 0;
  // Default: the request characteristic found by discover().
  std::shared_ptr<ble::Characteristic> target{};
  ble::WriteType type = ble::WriteType::withResponse;
};

// A peer client driven step by step through a simulated host's central manager: it finds a host
// advertising the identity service, connects, discovers, subscribes, writes raw frames (with any
// offset or characteristic) and collects what it is notified. Each blocking step runs virtual
// time until its callback arrives and reports whether it succeeded.
class ScriptedCentral {
 public:
  ScriptedCentral(ManualLoop& loop, SimulatedHost& host, IdentityUuids ids);
  ScriptedCentral(const ScriptedCentral&) = delete;
  ScriptedCentral& operator=(const ScriptedCentral&) = delete;

  bool connect(const SimulatedHost& server);
  // The first identity service and its two characteristics.
  bool discover();
  bool subscribe();
  // connect, discover and subscribe.
  bool open(const SimulatedHost& server);
  bool unsubscribe();
  bool disconnect();

  // Starts a write and returns at once.
  void send(const Bytes& value, WriteOptions options = {});
  // Writes and waits for the answer: the ATT result (0 for success; 0x0E for a failure that
  // carries no ATT result), or none when no answer came.
  std::optional<std::uint8_t> write(const Bytes& value, WriteOptions options = {});
  // Frames of at most `mtu` bytes, each written once the previous one succeeded; the last answer.
  std::optional<std::uint8_t> writeMessage(const Bytes& message, std::size_t mtu = 20);
  // Every write answer received so far, in order.
  const std::vector<std::uint8_t>& answers() const { return answers_; }

  // Every notified value, in order.
  const std::vector<Bytes>& notifications() const { return notifications_; }
  bool waitForNotifications(std::size_t count);
  // The first message the notifications received so far complete.
  std::optional<Bytes> waitForMessage();

  // Every callback so far. Its `react` is this client's own; leave it alone.
  CentralRecorder& events() { return *recorder_; }
  ble::CentralManager& manager() { return *manager_; }
  const std::shared_ptr<ble::Peripheral>& peripheral() const { return peripheral_; }
  const std::shared_ptr<ble::Service>& service() const { return service_; }
  const std::shared_ptr<ble::Characteristic>& request() const { return request_; }
  const std::shared_ptr<ble::Characteristic>& response() const { return response_; }

 private:
  // Waits for the next callback of that name; false if none came.
  bool waitFor(const char* name, std::size_t before);

  ManualLoop& loop_;
  SimulatedHost& host_;
  IdentityUuids ids_;
  std::shared_ptr<CentralRecorder> recorder_ = std::make_shared<CentralRecorder>();
  // Read by the host's raw-write hook; held weakly there so the hook never outlives this.
  std::shared_ptr<std::size_t> nextOffset_ = std::make_shared<std::size_t>(0);
  std::unique_ptr<ble::CentralManager> manager_;
  std::shared_ptr<ble::Peripheral> peripheral_;
  std::shared_ptr<ble::Service> service_;
  std::shared_ptr<ble::Characteristic> request_;
  std::shared_ptr<ble::Characteristic> response_;
  std::vector<std::uint8_t> answers_;
  std::vector<Bytes> notifications_;
};

}  // namespace nearby::sim
