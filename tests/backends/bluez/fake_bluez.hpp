#pragma once

// A private D-Bus daemon and a stand-in for bluetoothd on it: one powered adapter and one peer
// device with the identity service, just enough of BlueZ's D-Bus API to drive the backend.

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace nearby::bluez::testing {

// A dbus-daemon of our own, stopped when this object goes.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool running() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

 private:
  std::string directory_;
  std::string address_;
  pid_t pid_ = -1;
};

// What the fake saw; read with FakeBluez::inspect.
struct FakeRecord {
  std::vector<std::string> calls;
  std::map<std::string, sdbus::Variant> discoveryFilter;
  std::vector<std::pair<std::vector<std::uint8_t>, std::string>> clientWrites;  // value, "type" option
  std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> application;
  std::map<std::string, sdbus::Variant> advertisement;
  std::vector<std::vector<std::uint8_t>> notifications;  // Value changes of the application's characteristics
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> channelNotifications;  // by device
  int registrations = 0;
};

class FakeBluez {
 public:
  static constexpr const char* adapterPath = "/org/bluez/hci0";
  static constexpr const char* devicePath = "/org/bluez/hci0/dev_11_22_33_44_55_66";
  static constexpr const char* secondDevicePath = "/org/bluez/hci0/dev_11_22_33_44_55_77";

  FakeBluez(const std::string& busAddress, std::string modalias);
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // Runs on the fake's own thread; returns at once.
  void post(std::function<void(FakeBluez&)> task);
  template <typename Result>
  Result inspect(const std::function<Result(const FakeRecord&)>& read) {
    std::lock_guard lock(mutex_);
    return read(record_);
  }

  // On the fake's thread only.
  void leaveBus();
  void joinBus();
  void setDeviceConnected(const std::string& path, bool connected);
  // The device's UUIDs, as bluetoothd shows them (the advertised ones, or the resolved services').
  void setDeviceUuids(const std::string& path, std::vector<std::string> uuids);
  // One more report of the device's advertisement (an RSSI change).
  void reportAdvertisement(const std::string& path);
  // The adapter's own address; lower than the devices' unless set.
  void setAdapterAddress(const std::string& address);
  // The peer's service objects go, and come back at the next Connect without InterfacesAdded:
  // only a fresh GetManagedObjects shows them, as when bluetoothd announces ServicesResolved
  // before the objects themselves.
  void publishServicesOnlyOnConnect();
  // The link comes up with its services resolved, but only ServicesResolved is announced, as
  // bluetoothd does when both ends connect to each other at once.
  void connectAnnouncingOnlyServices(const std::string& path);
  // While held, Connect neither connects nor answers until answerHeldConnects (with an error
  // name, or none for success), as bluetoothd does while the peer connects to us at the same time.
  void holdConnect(bool hold);
  void answerHeldConnects(const std::optional<std::string>& errorName);
  // Calls our application the way bluetoothd does; the outcome ("ok" or the error name) is recorded
  // as a call "result <name>".
  // A write (with `value`) carries the options bluetoothd gives one, `mtu` among them.
  void callApplication(const std::string& path, const std::string& interface, const std::string& method,
                       std::optional<std::vector<std::uint8_t>> value, const std::string& device,
                       std::uint16_t mtu = 185);
  // Subscribes `device` the 5.76 way and keeps the channel our application hands back.
  void acquireNotify(const std::string& path, const std::string& device);
  // Waits a little for notifications on the channels and records them.
  void readChannels();
  void closeChannel(const std::string& device);
  std::string applicationPath() const { return applicationPath_; }
  std::string applicationCharacteristic(const std::string& flag) const;

 private:
  void run();
  void buildObjects();
  void buildServiceObjects();
  void record(const std::string& call);

  std::string busAddress_;
  std::string modalias_;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> root_;
  std::unique_ptr<sdbus::IObject> adapter_;
  std::map<std::string, std::unique_ptr<sdbus::IObject>> devices_;
  std::unique_ptr<sdbus::IObject> service_;
  std::unique_ptr<sdbus::IObject> request_;
  std::unique_ptr<sdbus::IObject> response_;
  sdbus::Slot notificationMatch_;
  std::map<std::string, bool> connected_;
  std::map<std::string, std::vector<std::string>> uuids_;
  bool holdConnect_ = false;
  std::string adapterAddress_ = "00:00:00:00:00:01";
  bool servicesOnConnect_ = false;
  std::vector<sdbus::Result<>> heldConnects_;
  std::vector<std::uint8_t> responseValue_;
  bool notifying_ = false;
  std::map<std::string, sdbus::UnixFd> channels_;
  std::string applicationOwner_;
  std::string applicationPath_;

  std::mutex mutex_;
  FakeRecord record_;
  std::vector<std::function<void(FakeBluez&)>> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nearby::bluez::testing
