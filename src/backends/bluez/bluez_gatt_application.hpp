#pragma once

// Our GATT application as bluetoothd sees it: an object tree we export, its root an
// org.freedesktop.DBus.ObjectManager, below it one org.bluez.GattService1 and its
// org.bluez.GattCharacteristic1 objects. bluetoothd's calls arrive as typed handler calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "backends/bluez/bluez_mapping.hpp"
#include "common/bytes.hpp"
#include "common/uuid.hpp"

namespace nearby::bluez {

// The options bluetoothd passes with a remote device's access to our characteristic.
struct RemoteAccess {
  // The remote device's object path.
  std::optional<std::string> device;
  std::optional<std::uint16_t> mtu;
  // Present only when not zero.
  std::optional<std::uint16_t> offset;
};

// The answer bluetoothd waits for to one WriteValue; given once, at any later time. An answer
// bluetoothd can no longer take (it has gone) is dropped.
class WriteReply {
 public:
  explicit WriteReply(sdbus::Result<>&& result) : result_(std::move(result)) {}

  void succeed();
  void fail(const DbusError& error);

 private:
  sdbus::Result<> result_;
};

// The answer to one AcquireNotify: our end of a notification channel, or an error.
class NotifyChannelReply {
 public:
  explicit NotifyChannelReply(sdbus::Result<sdbus::UnixFd, std::uint16_t>&& result) : result_(std::move(result)) {}

  // Hands over `fd` (closed here when it cannot be sent); false when bluetoothd did not take it.
  bool give(int fd, std::uint16_t mtu);
  void fail(const DbusError& error);

 private:
  sdbus::Result<sdbus::UnixFd, std::uint16_t> result_;
};

struct ExportedCharacteristicSpec {
  Uuid uuid;
  std::uint8_t properties = 0;
  // What bluetoothd reads as Value, and turns into notifications when we announce it changed.
  std::shared_ptr<const Bytes> value;
  std::function<void(WriteReply reply, const Bytes& value, const RemoteAccess& access)> onWrite;
  // Notifiable characteristics only: the first device enabled notifications, the last one left.
  std::function<void()> onStartNotify;
  std::function<void()> onStopNotify;
  // Present only with per-device notification channels (from 5.76).
  std::function<void(NotifyChannelReply reply, const RemoteAccess& access)> onAcquireNotify;
};

class BluezGattApplication {
 public:
  // Exports the tree at `rootPath`; null when the bus refuses any of it.
  static std::unique_ptr<BluezGattApplication> exportOn(sdbus::IConnection& connection, const std::string& rootPath,
                                                        const Uuid& serviceUuid, bool primary,
                                                        std::vector<ExportedCharacteristicSpec> characteristics);
  BluezGattApplication(const BluezGattApplication&) = delete;
  BluezGattApplication& operator=(const BluezGattApplication&) = delete;
  ~BluezGattApplication();

  const std::string& rootPath() const { return rootPath_; }
  // Tells bluetoothd that the characteristic's Value changed: before 5.76, the notification.
  void announceValue(std::size_t characteristic);

 private:
  explicit BluezGattApplication(std::string rootPath) : rootPath_(std::move(rootPath)) {}

  std::string rootPath_;
  std::unique_ptr<sdbus::IObject> root_;
  std::unique_ptr<sdbus::IObject> service_;
  std::vector<std::unique_ptr<sdbus::IObject>> characteristics_;
};

}  // namespace nearby::bluez
