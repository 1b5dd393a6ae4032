#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "backends/bluez/bluez_call.hpp"
#include "backends/bluez/bluez_mapping.hpp"
#include "backends/bluez/bluez_objects.hpp"
#include "backends/bluez/bluez_options.hpp"
#include "common/anchor.hpp"
#include "common/bytes.hpp"
#include "loop/asio_loop.hpp"
#include "platform/ble.hpp"

namespace nearby::bluez {

class BusPump;

// A change of one of bluetoothd's objects, after the cache has taken it in.
struct ObjectEvent {
  enum class Kind { added, removed, propertiesChanged };
  Kind kind;
  std::string path;
  // added / removed: those interfaces; propertiesChanged: the one interface.
  std::vector<std::string> interfaces;
  std::set<std::string> changedProperties;
  // A characteristic's Value carried by this very change (each notification brings one).
  std::optional<Bytes> value;

  bool concerns(const char* interface) const;
};

class StackListener {
 public:
  virtual ~StackListener() = default;
  // The bus, bluetoothd, the adapter in use or its power came, went or changed.
  virtual void stackChanged() = 0;
  // The connection is going away now: drop every sdbus object and deferred reply tied to it.
  virtual void connectionLost() = 0;
  virtual void objectChanged(const ObjectEvent& event) = 0;
};

// The shared Linux Bluetooth state of one process: the system bus connection driven from the
// loop, the presence of bluetoothd, a cache of its objects, the adapter in use and its state.
// Both managers of a radio listen to it. Loop thread only.
class BluezStack {
 public:
  using Reply = std::function<void(sdbus::MethodReply* reply, const sdbus::Error* error)>;
  using Arguments = std::function<void(sdbus::MethodCall& call)>;

  static std::shared_ptr<BluezStack> create(AsioLoop& loop, BluezOptions options);
  ~BluezStack();
  BluezStack(const BluezStack&) = delete;
  BluezStack& operator=(const BluezStack&) = delete;

  MainLoop& loop() { return loop_; }
  asio::io_context& context() { return loop_.context(); }
  ble::ManagerState state() const;
  // The adapter in use ("/org/bluez/hci0"); empty when there is none.
  const std::string& adapterPath() const { return adapterPath_; }
  std::optional<BluezVersion> version() const;
  // Changes whenever bluetoothd (re)appears or another adapter is taken into use: whatever was
  // registered with the previous one is gone.
  std::uint64_t epoch() const { return epoch_; }
  const ObjectCache& objects() const { return cache_; }
  // Null while there is no bus.
  sdbus::IConnection* connection() { return connection_.get(); }

  // A listener stays registered until it removes itself, at the latest in its destructor.
  void addListener(StackListener& listener);
  void removeListener(StackListener& listener);

  // A stable identifier for the remote device at `devicePath`, the same for both roles.
  Uuid peerIdentifier(const std::string& devicePath) const;

  // Calls a method of bluetoothd; for the proxies, which alone name methods. `reply` always
  // runs exactly once, never inside this call: with the reply, or with an error (also when the
  // call could not be made or the bus went).
  void call(const std::string& path, const char* interface, const char* method, const Arguments& arguments, Reply reply,
            std::chrono::milliseconds timeout = std::chrono::seconds(25));
  // Reads all of bluetoothd's objects again, then runs `done` (also when that failed).
  // bluetoothd announces new objects and property changes lazily and in no fixed order
  // relative to each other; its answer to a call shows everything that exists by then.
  void refreshObjects(std::function<void()> done);
  // Lets the bus pump see output queued or replies sent outside a bus callback.
  void kick();

  // Writes of remote centrals to our GATT server, by device path, so that the central role
  // does not tear down a link that a remote central is still using.
  void noteServerActivity(const std::string& devicePath);
  std::optional<double> lastServerActivity(const std::string& devicePath) const;

  // A fresh object path for something we export.
  std::string newObjectPath(const std::string& kind);

 private:
  BluezStack(AsioLoop& loop, BluezOptions options);

  struct ProxyEntry {
    std::unique_ptr<sdbus::IProxy> proxy;
    std::size_t pending = 0;
  };

  void connect();
  void scheduleReconnect();
  void dropConnection();
  void watchName();
  void bluezAppeared();
  void bluezVanished();
  void forgetBluez();
  void loadObjects();
  void onObjectsLoaded(std::uint64_t generation, const Outcome<ManagedObjects>& outcome);
  void onInterfacesAdded(sdbus::Message& message);
  void onInterfacesRemoved(sdbus::Message& message);
  void onPropertiesChanged(sdbus::Message& message);
  void selectAdapter();
  void notifyIfChanged();
  void dispatch(const ObjectEvent& event);
  template <typename Action>
  void forEachListener(const Action& action);
  sdbus::IProxy& proxyFor(const std::string& destination, const std::string& path);
  void releaseProxyLater(const std::string& destination, const std::string& path);
  void callOn(const std::string& destination, const std::string& path, const char* interface, const char* method,
              const Arguments& arguments, Reply reply, std::chrono::milliseconds timeout);
  void failLater(Reply reply, const std::string& name, const std::string& message);

  AsioLoop& loop_;
  BluezOptions options_;
  std::vector<StackListener*> listeners_;

  // Declared before the connection's users so that they go first.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<BusPump> pump_;
  std::vector<sdbus::Slot> matches_;
  std::map<std::pair<std::string, std::string>, ProxyEntry> proxies_;
  std::map<std::uint64_t, Reply> pendingReplies_;
  std::uint64_t nextCallId_ = 1;
  std::unique_ptr<Timer> reconnectTimer_;
  std::unique_ptr<Timer> reloadTimer_;

  bool bluezPresent_ = false;
  bool loaded_ = false;
  std::uint64_t loadGeneration_ = 0;
  ObjectCache cache_;
  std::string adapterPath_;
  std::uint64_t epoch_ = 0;
  std::map<std::string, double> serverActivity_;
  std::uint64_t nextObjectNumber_ = 1;

  struct Reported {
    ble::ManagerState state;
    std::string adapter;
    std::uint64_t epoch;
    bool operator==(const Reported&) const = default;
  };
  std::optional<Reported> reported_;

  Anchor<BluezStack> anchor_{*this};
};

// For the proxies: a call without arguments, and reply handlers.
inline void noArguments(sdbus::MethodCall&) {}
BusError busErrorOf(const sdbus::Error* error);
BluezStack::Reply replyWithoutValue(OnReply<> done);

}  // namespace nearby::bluez
