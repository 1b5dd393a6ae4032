#include "fake_bluez.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace nearby::bluez::testing {
namespace {

constexpr const char* adapterInterface = "org.bluez.Adapter1";
constexpr const char* deviceInterface = "org.bluez.Device1";
constexpr const char* serviceInterface = "org.bluez.GattService1";
constexpr const char* characteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* identityService = "8bd02d79-b379-4942-8da6-15b6f14afa20";
constexpr const char* requestCharacteristic = "8bd02d79-b379-4942-8da6-15b6f14afa21";
constexpr const char* responseCharacteristic = "8bd02d79-b379-4942-8da6-15b6f14afa22";

}  // namespace

PrivateBus::PrivateBus() {
  char pattern[] = "/tmp/nearby-bluez-bus-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  directory_ = pattern;
  const std::string listen = "--address=unix:path=" + directory_ + "/bus";
  // The daemon prints its address only once it listens: the socket file alone appears earlier,
  // and a connection made in between is refused.
  int ready[2];
  if (::pipe(ready) != 0) return;
  const std::string printAddress = "--print-address=" + std::to_string(ready[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int quiet = ::open("/dev/null", O_RDWR);
    ::dup2(quiet, 0);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::close(ready[0]);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(), printAddress.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  std::string printed;
  if (pid_ > 0) {
    pollfd entry{ready[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&entry, 1, 100) <= 0) continue;
      char chunk[256];
      const ssize_t count = ::read(ready[0], chunk, sizeof chunk);
      if (count <= 0) break;
      printed.append(chunk, static_cast<std::size_t>(count));
    }
  }
  ::close(ready[0]);
  if (printed.find('\n') == std::string::npos) return;
  address_ = printed.substr(0, printed.find('\n'));
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

FakeBluez::FakeBluez(const std::string& busAddress, std::string modalias)
    : busAddress_(busAddress), modalias_(std::move(modalias)) {
  connected_[devicePath] = false;
  connected_[secondDevicePath] = true;
  thread_ = std::thread([this] { run(); });
}

FakeBluez::~FakeBluez() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
}

void FakeBluez::post(std::function<void(FakeBluez&)> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

void FakeBluez::record(const std::string& call) {
  std::lock_guard lock(mutex_);
  record_.calls.push_back(call);
}

void FakeBluez::run() {
  connection_ = sdbus::createSessionBusConnectionWithAddress(busAddress_);
  buildObjects();
  joinBus();
  for (;;) {
    while (connection_->processPendingRequest()) {
    }
    std::vector<std::function<void(FakeBluez&)>> tasks;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task(*this);
    if (!tasks.empty()) continue;
    const auto poll = connection_->getEventLoopPollData();
    pollfd descriptor{poll.fd, poll.events, 0};
    const int timeout = poll.getPollTimeout();
    ::poll(&descriptor, 1, timeout < 0 || timeout > 10 ? 10 : timeout);
  }
  // Calls still held go unanswered, before the connection they came on.
  heldConnects_.clear();
  notificationMatch_.reset();
  response_.reset();
  request_.reset();
  service_.reset();
  devices_.clear();
  adapter_.reset();
  root_.reset();
  connection_.reset();
}

void FakeBluez::leaveBus() { connection_->releaseName("org.bluez"); }

void FakeBluez::joinBus() { connection_->requestName("org.bluez"); }

void FakeBluez::buildObjects() {
  root_ = sdbus::createObject(*connection_, "/");
  root_->addObjectManager();

  adapter_ = sdbus::createObject(*connection_, adapterPath);
  adapter_->registerProperty("Powered").onInterface(adapterInterface).withGetter([] { return true; });
  adapter_->registerProperty("Modalias").onInterface(adapterInterface).withGetter([this] { return modalias_; });
  adapter_->registerProperty("Address").onInterface(adapterInterface).withGetter([this] { return adapterAddress_; });
  adapter_->registerMethod("SetDiscoveryFilter")
      .onInterface(adapterInterface)
      .implementedAs([this](std::map<std::string, sdbus::Variant> filter) {
        std::lock_guard lock(mutex_);
        record_.discoveryFilter = filter;
        record_.calls.push_back("SetDiscoveryFilter");
      });
  adapter_->registerMethod("StartDiscovery").onInterface(adapterInterface).implementedAs([this] {
    record("StartDiscovery");
    // Each report of the peer's advertisement shows as an RSSI change.
    devices_[devicePath]->emitPropertiesChangedSignal(deviceInterface, {"RSSI"});
  });
  adapter_->registerMethod("StopDiscovery").onInterface(adapterInterface).implementedAs([this] {
    record("StopDiscovery");
  });
  adapter_->registerMethod("RemoveDevice").onInterface(adapterInterface).implementedAs([this](sdbus::ObjectPath) {
    record("RemoveDevice");
  });
  adapter_->registerMethod("RegisterApplication")
      .onInterface("org.bluez.GattManager1")
      .implementedAs([this](sdbus::ObjectPath path, std::map<std::string, sdbus::Variant>) {
        const std::string sender = adapter_->getCurrentlyProcessedMessage()->getSender();
        // Like bluetoothd: read the application's objects before answering.
        auto proxy = sdbus::createProxy(*connection_, sender, path);
        std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>> objects;
        proxy->callMethod("GetManagedObjects")
            .onInterface("org.freedesktop.DBus.ObjectManager")
            .storeResultsTo(objects);
        applicationOwner_ = sender;
        applicationPath_ = path;
        notificationMatch_ = connection_->addMatch(
            "type='signal',sender='" + sender +
                "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
            [this](sdbus::Message& message) {
              std::string interface;
              std::map<std::string, sdbus::Variant> changed;
              message >> interface >> changed;
              auto it = changed.find("Value");
              if (it == changed.end()) return;
              std::lock_guard lock(mutex_);
              record_.notifications.push_back(it->second.get<std::vector<std::uint8_t>>());
            });
        std::lock_guard lock(mutex_);
        record_.application = objects;
        ++record_.registrations;
        record_.calls.push_back("RegisterApplication");
      });
  adapter_->registerMethod("UnregisterApplication")
      .onInterface("org.bluez.GattManager1")
      .implementedAs([this](sdbus::ObjectPath) { record("UnregisterApplication"); });
  adapter_->registerMethod("RegisterAdvertisement")
      .onInterface("org.bluez.LEAdvertisingManager1")
      .implementedAs([this](sdbus::ObjectPath path, std::map<std::string, sdbus::Variant>) {
        const std::string sender = adapter_->getCurrentlyProcessedMessage()->getSender();
        auto proxy = sdbus::createProxy(*connection_, sender, path);
        std::map<std::string, sdbus::Variant> properties;
        proxy->callMethod("GetAll")
            .onInterface("org.freedesktop.DBus.Properties")
            .withArguments(std::string("org.bluez.LEAdvertisement1"))
            .storeResultsTo(properties);
        std::lock_guard lock(mutex_);
        record_.advertisement = properties;
        record_.calls.push_back("RegisterAdvertisement");
      });
  adapter_->registerMethod("UnregisterAdvertisement")
      .onInterface("org.bluez.LEAdvertisingManager1")
      .implementedAs([this](sdbus::ObjectPath) { record("UnregisterAdvertisement"); });
  adapter_->finishRegistration();

  for (const std::string path : {devicePath, secondDevicePath}) {
    auto device = sdbus::createObject(*connection_, path);
    const std::string address = path == devicePath ? "11:22:33:44:55:66" : "11:22:33:44:55:77";
    device->registerProperty("Adapter").onInterface(deviceInterface).withGetter([] {
      return sdbus::ObjectPath(adapterPath);
    });
    device->registerProperty("Address").onInterface(deviceInterface).withGetter([address] { return address; });
    device->registerProperty("AddressType").onInterface(deviceInterface).withGetter([] {
      return std::string("random");
    });
    device->registerProperty("Connected").onInterface(deviceInterface).withGetter([this, path] {
      return connected_[path];
    });
    device->registerProperty("ServicesResolved").onInterface(deviceInterface).withGetter([this, path] {
      return connected_[path];
    });
    uuids_[path] = {identityService};
    device->registerProperty("UUIDs").onInterface(deviceInterface).withGetter([this, path] { return uuids_[path]; });
    device->registerProperty("RSSI").onInterface(deviceInterface).withGetter([] { return std::int16_t{-50}; });
    device->registerMethod("Connect")
        .onInterface(deviceInterface)
        .implementedAs([this, path](sdbus::Result<>&& result) {
          record("Connect");
          if (holdConnect_) {
            heldConnects_.push_back(std::move(result));
            return;
          }
          if (servicesOnConnect_ && !service_) buildServiceObjects();
          setDeviceConnected(path, true);
          result.returnResults();
        });
    device->registerMethod("Disconnect").onInterface(deviceInterface).implementedAs([this, path] {
      record("Disconnect");
      if (connected_[path]) setDeviceConnected(path, false);
    });
    device->finishRegistration();
    devices_[path] = std::move(device);
  }
  buildServiceObjects();
}

void FakeBluez::buildServiceObjects() {
  const std::string servicePath = std::string(devicePath) + "/service0001";
  service_ = sdbus::createObject(*connection_, servicePath);
  service_->registerProperty("UUID").onInterface(serviceInterface).withGetter([] {
    return std::string(identityService);
  });
  service_->registerProperty("Device").onInterface(serviceInterface).withGetter([] {
    return sdbus::ObjectPath(devicePath);
  });
  service_->registerProperty("Primary").onInterface(serviceInterface).withGetter([] { return true; });
  service_->finishRegistration();

  auto characteristic = [&](const std::string& path, const char* uuid, const char* flag) {
    auto object = sdbus::createObject(*connection_, path);
    object->registerProperty("UUID").onInterface(characteristicInterface).withGetter([uuid] {
      return std::string(uuid);
    });
    object->registerProperty("Service").onInterface(characteristicInterface).withGetter([servicePath] {
      return sdbus::ObjectPath(servicePath);
    });
    object->registerProperty("Flags").onInterface(characteristicInterface).withGetter([flag] {
      return std::vector<std::string>{flag};
    });
    object->registerProperty("MTU").onInterface(characteristicInterface).withGetter([] { return std::uint16_t{185}; });
    return object;
  };
  request_ = characteristic(servicePath + "/char0002", requestCharacteristic, "write");
  request_->registerMethod("WriteValue")
      .onInterface(characteristicInterface)
      .implementedAs([this](std::vector<std::uint8_t> value, std::map<std::string, sdbus::Variant> options) {
        std::string type = options.contains("type") ? options["type"].get<std::string>() : std::string();
        {
          std::lock_guard lock(mutex_);
          record_.clientWrites.emplace_back(value, type);
        }
        // The peer answers every write with a notification of the reversed bytes.
        if (notifying_) {
          responseValue_.assign(value.rbegin(), value.rend());
          response_->emitPropertiesChangedSignal(characteristicInterface, {"Value"});
        }
      });
  request_->finishRegistration();
  response_ = characteristic(servicePath + "/char0004", responseCharacteristic, "notify");
  response_->registerProperty("Value").onInterface(characteristicInterface).withGetter([this] {
    return responseValue_;
  });
  response_->registerMethod("StartNotify").onInterface(characteristicInterface).implementedAs([this] {
    record("StartNotify");
    notifying_ = true;
  });
  response_->registerMethod("StopNotify").onInterface(characteristicInterface).implementedAs([this] {
    record("StopNotify");
    notifying_ = false;
  });
  response_->finishRegistration();
}

void FakeBluez::setAdapterAddress(const std::string& address) {
  adapterAddress_ = address;
  adapter_->emitPropertiesChangedSignal(adapterInterface, {"Address"});
}

void FakeBluez::setDeviceConnected(const std::string& path, bool connected) {
  connected_[path] = connected;
  devices_[path]->emitPropertiesChangedSignal(deviceInterface, {"Connected", "ServicesResolved"});
}

void FakeBluez::setDeviceUuids(const std::string& path, std::vector<std::string> uuids) {
  uuids_[path] = std::move(uuids);
  devices_[path]->emitPropertiesChangedSignal(deviceInterface, {"UUIDs"});
}

void FakeBluez::reportAdvertisement(const std::string& path) {
  devices_[path]->emitPropertiesChangedSignal(deviceInterface, {"RSSI"});
}

void FakeBluez::publishServicesOnlyOnConnect() {
  notifying_ = false;
  response_.reset();
  request_.reset();
  service_.reset();
  servicesOnConnect_ = true;
  record("services hidden");
}

void FakeBluez::connectAnnouncingOnlyServices(const std::string& path) {
  connected_[path] = true;
  devices_[path]->emitPropertiesChangedSignal(deviceInterface, {"ServicesResolved"});
}

void FakeBluez::holdConnect(bool hold) {
  holdConnect_ = hold;
  record(hold ? "hold Connect" : "release Connect");
}

void FakeBluez::answerHeldConnects(const std::optional<std::string>& errorName) {
  for (auto& held : heldConnects_) {
    if (errorName) {
      held.returnError(sdbus::Error(*errorName, "br-connection-canceled"));
    } else {
      held.returnResults();
    }
  }
  heldConnects_.clear();
  record("Connect answered");
}

void FakeBluez::callApplication(const std::string& path, const std::string& interface, const std::string& method,
                                std::optional<std::vector<std::uint8_t>> value, const std::string& device,
                                std::uint16_t mtu) {
  auto proxy = sdbus::createProxy(*connection_, applicationOwner_, path);
  std::string outcome = "ok";
  try {
    auto call = proxy->createMethodCall(interface, method);
    if (value) {
      call << *value
           << std::map<std::string, sdbus::Variant>{{"device", sdbus::Variant(sdbus::ObjectPath(device))},
                                                    {"mtu", sdbus::Variant(mtu)},
                                                    {"link", sdbus::Variant(std::string("LE"))}};
    }
    proxy->callMethod(call);
  } catch (const sdbus::Error& error) {
    outcome = error.getName() + " " + error.getMessage();
  }
  record("result " + method + " " + outcome);
}

void FakeBluez::acquireNotify(const std::string& path, const std::string& device) {
  auto proxy = sdbus::createProxy(*connection_, applicationOwner_, path);
  std::string outcome = "ok";
  try {
    sdbus::UnixFd fd;
    std::uint16_t mtu = 0;
    proxy->callMethod("AcquireNotify")
        .onInterface(characteristicInterface)
        .withArguments(std::map<std::string, sdbus::Variant>{{"device", sdbus::Variant(sdbus::ObjectPath(device))},
                                                             {"mtu", sdbus::Variant(std::uint16_t{100})},
                                                             {"link", sdbus::Variant(std::string("LE"))}})
        .storeResultsTo(fd, mtu);
    channels_[device] = std::move(fd);
  } catch (const sdbus::Error& error) {
    outcome = error.getName();
  }
  record("result AcquireNotify " + outcome);
}

void FakeBluez::readChannels() {
  for (auto& [device, fd] : channels_) {
    pollfd descriptor{fd.get(), POLLIN, 0};
    while (::poll(&descriptor, 1, 50) > 0 && (descriptor.revents & POLLIN)) {
      std::vector<std::uint8_t> buffer(512);
      const auto received = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (received <= 0) break;
      buffer.resize(static_cast<std::size_t>(received));
      std::lock_guard lock(mutex_);
      record_.channelNotifications[device].push_back(buffer);
    }
  }
}

void FakeBluez::closeChannel(const std::string& device) { channels_.erase(device); }

std::string FakeBluez::applicationCharacteristic(const std::string& flag) const {
  for (const auto& [path, interfaces] : record_.application) {
    auto it = interfaces.find(characteristicInterface);
    if (it == interfaces.end()) continue;
    auto flags = it->second.at("Flags").get<std::vector<std::string>>();
    if (flags == std::vector<std::string>{flag}) return path;
  }
  return {};
}

}  // namespace nearby::bluez::testing
