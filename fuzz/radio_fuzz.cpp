// Drives one radio on the simulated air, on virtual time, against peers whose every move the
// input chooses, and checks after each step what the radio promises its parent.
//
// Input: the first eight bytes seed every random source of the run (the air's addresses and
// identifiers, the radio's token, ids and challenges); the rest is a script of steps. Peers are
// servers the radio may challenge (their parents answer its challenges well, with another
// challenge's echo, with garbage, late or never) and clients that challenge the radio (subscribe,
// write frames with any bytes and offsets, in batches, and go away). The input also moves time,
// drops connections, switches power, injects platform faults, refuses notifications and decides
// how the radio's own parent answers its requests (at once, late, never, with nothing).
//
// Checked after every step: every table within its bound, at most one request per subscriber,
// and every identity the radio reports is a proof that one peer's parent gave for exactly that
// challenge, with one device id never standing for two peers.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/simulated/simulated_air.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/seeded_random.hpp"
#include "loop/manual_loop.hpp"
#include "radio/nearby_apple_radio.hpp"
#include "support/sim/frames.hpp"
#include "support/sim/scripted_central.hpp"
#include "support/sim/scripted_peripheral.hpp"

namespace {

using namespace nearby;

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::size_t maximumSteps = 160;
constexpr std::size_t maximumServers = 72;  // past the radio's 64 devices
constexpr std::size_t maximumClients = 20;  // past its 16 subscribers

// How a server's parent answers a challenge the radio wrote.
enum class Answer : std::uint8_t { proof, otherChallenge, garbage, late, never };

struct Server {
  Server(ManualLoop& loop, sim::SimulatedHost& host) : host(host), peer(loop, host) {}
  sim::SimulatedHost& host;
  sim::ScriptedPeripheral peer;
  Answer answer = Answer::proof;
  // Every proof this server's parent gave, by the challenge (hex) it was given for.
  std::map<std::string, std::string> given;
};

struct Client {
  Client(ManualLoop& loop, sim::SimulatedHost& host, const sim::IdentityUuids& ids)
      : host(host), central(loop, host, ids) {}
  sim::SimulatedHost& host;
  sim::ScriptedCentral central;
};

class Run {
 public:
  explicit Run(FuzzedDataProvider& input)
      : input_(input),
        seed_(input.ConsumeIntegral<std::uint64_t>()),
        air_(loop_, seed_),
        random_(seededRandom(seed_ + 1)) {
    air_.setLatency(input_.ConsumeIntegralInRange<int>(1, 50) / 1000.0);
    air_.setAdvertisingInterval(input_.ConsumeIntegralInRange<int>(2, 20) / 10.0);
    radio_ = std::make_unique<NearbyAppleRadio>(
        Uuid::random(random_), true, [this](const std::string& name, JsonObject fields) { received(name, fields); },
        RadioContext{loop_, radioHost_, random_});
  }

  ~Run() {
    // The parents' timers refer to the radio; they go first.
    scheduled_.clear();
    if (radio_) radio_->close();
    checkTables();
    require(radio_->linkCount() + radio_->deviceCount() + radio_->subscriberCount() + radio_->requestCount() +
                radio_->requestTimeCount() ==
            0);
  }

  void play() {
    radio_->configure(input_.ConsumeBool(), input_.ConsumeBool());
    for (std::size_t step = 0; step < maximumSteps && input_.remaining_bytes() > 0; ++step) {
      perform(input_.ConsumeIntegralInRange<int>(0, 14));
      checkTables();
    }
    loop_.advance(60);
    checkTables();
  }

 private:
  void perform(int choice) {
    switch (choice) {
      case 0: loop_.advance(input_.ConsumeIntegralInRange<int>(0, 30000) / 1000.0); break;
      case 1: addServers(input_.ConsumeIntegralInRange<std::size_t>(1, 12)); break;
      case 2:
        if (auto* server = pick(servers_)) {
          if (input_.ConsumeBool()) {
            server->peer.manager().startAdvertising({{ids_.service}});
          } else {
            server->peer.manager().stopAdvertising();
          }
        }
        break;
      case 3:
        if (auto* server = pick(servers_))
          server->answer = static_cast<Answer>(input_.ConsumeIntegralInRange<int>(0, 4));
        break;
      case 4:
        if (auto* server = pick(servers_)) air_.dropConnections(radioHost_, server->host);
        if (auto* client = pick(clients_)) air_.dropConnections(radioHost_, client->host);
        break;
      case 5: {
        static constexpr ble::ManagerState states[] = {ble::ManagerState::poweredOn, ble::ManagerState::poweredOff,
                                                       ble::ManagerState::resetting, ble::ManagerState::unauthorized};
        auto state = states[input_.ConsumeIntegralInRange<std::size_t>(0, 3)];
        input_.ConsumeBool() ? radioHost_.setCentralState(state) : radioHost_.setPeripheralState(state);
        break;
      }
      case 6: {
        static constexpr sim::SimOperation operations[] = {sim::SimOperation::connect,
                                                           sim::SimOperation::discoverServices,
                                                           sim::SimOperation::discoverCharacteristics,
                                                           sim::SimOperation::setNotifyValue,
                                                           sim::SimOperation::writeValue,
                                                           sim::SimOperation::addService};
        static constexpr sim::SimFault faults[] = {sim::SimFault::none, sim::SimFault::failNext,
                                                   sim::SimFault::failAlways, sim::SimFault::stall};
        radioHost_.setFault(operations[input_.ConsumeIntegralInRange<std::size_t>(0, 5)],
                            faults[input_.ConsumeIntegralInRange<std::size_t>(0, 3)]);
        break;
      }
      case 7:
        // 0 refuses every notification until raised again.
        radioHost_.setTransmitQueueCapacity(input_.ConsumeIntegralInRange<std::size_t>(0, 4));
        break;
      case 8: radio_->configure(input_.ConsumeBool(), input_.ConsumeBool()); break;
      case 9: addClient(); break;
      case 10:
        if (auto* client = pick(clients_)) client->central.open(radioHost_);
        break;
      case 11:
        if (auto* client = pick(clients_)) {
          sim::WriteOptions options;
          if (input_.ConsumeBool()) options.offset = input_.ConsumeIntegralInRange<std::size_t>(0, 600);
          client->central.send(bytes(input_.ConsumeIntegralInRange<std::size_t>(0, 40)), options);
        }
        break;
      case 12:
        if (auto* client = pick(clients_)) {
          // Usually a well-formed challenge, sometimes of the wrong length.
          std::size_t length = input_.ConsumeBool() ? NearbyPacket::challengeBytes
                                                    : input_.ConsumeIntegralInRange<std::size_t>(0, 80);
          client->central.writeMessage(bytes(length), input_.ConsumeIntegralInRange<std::size_t>(5, 30));
        }
        break;
      case 13: radioHost_.batchIncomingWrites(input_.ConsumeIntegralInRange<std::size_t>(1, 6)); break;
      case 14:
        if (auto* client = pick(clients_))
          input_.ConsumeBool() ? client->central.unsubscribe() : client->central.disconnect();
        break;
    }
  }

  template <class Peers>
  typename Peers::value_type::element_type* pick(Peers& peers) {
    if (peers.empty()) return nullptr;
    return peers[input_.ConsumeIntegralInRange<std::size_t>(0, peers.size() - 1)].get();
  }

  Bytes bytes(std::size_t count) {
    auto drawn = input_.ConsumeBytes<std::uint8_t>(count);
    return Bytes(drawn.begin(), drawn.end());
  }

  void addServers(std::size_t count) {
    for (std::size_t n = 0; n < count && servers_.size() < maximumServers; ++n) {
      auto& host = air_.addHost("server " + std::to_string(servers_.size()));
      auto& server = *servers_.emplace_back(std::make_unique<Server>(loop_, host));
      if (!server.peer.publish({sim::ScriptedPeripheral::identityService(ids_)}, {ids_.service})) continue;
      server.peer.respondToMessages([this, &server](const Bytes& message, const ble::Central& central) {
        return answer(server, message, central);
      });
    }
  }

  void addClient() {
    if (clients_.size() >= maximumClients) return;
    auto& host = air_.addHost("client " + std::to_string(clients_.size()));
    clients_.push_back(std::make_unique<Client>(loop_, host, ids_));
  }

  // What a server notifies in reply to a challenge the radio wrote.
  std::vector<Bytes> answer(Server& server, const Bytes& challenge, const ble::Central& central) {
    const std::size_t mtu = central.maximumUpdateValueLength();
    std::string proof = "proof of " + server.host.name() + " #" + std::to_string(server.given.size());
    switch (server.answer) {
      case Answer::proof: server.given[hex(challenge)] = proof; return sim::framesOf(response(challenge, proof), mtu);
      case Answer::otherChallenge: {
        // A proof for a challenge this radio never wrote: the echo differs in one byte.
        Bytes other = challenge;
        if (!other.empty()) other[input_.ConsumeIntegralInRange<std::size_t>(0, other.size() - 1)] ^= 0x01;
        server.given[hex(other)] = proof;
        return sim::framesOf(response(other, proof), mtu);
      }
      case Answer::garbage: {
        std::vector<Bytes> values;
        for (std::size_t n = input_.ConsumeIntegralInRange<std::size_t>(1, 4); n > 0; --n) {
          values.push_back(bytes(input_.ConsumeIntegralInRange<std::size_t>(0, mtu)));
        }
        return values;
      }
      case Answer::late: {
        server.given[hex(challenge)] = proof;
        auto frames = sim::framesOf(response(challenge, proof), mtu);
        later(input_.ConsumeIntegralInRange<int>(1, 20000) / 1000.0, [&server, frames] { server.peer.notify(frames); });
        return {};
      }
      case Answer::never: return {};
    }
    return {};
  }

  static Bytes response(const Bytes& challenge, const std::string& proof) {
    Bytes message = challenge;
    message.insert(message.end(), proof.begin(), proof.end());
    return message;
  }

  void received(const std::string& name, const JsonObject& fields) {
    require(fields.at("token") == radio_->token());
    if (name == "onNearbyIdentity") {
      const auto challenge = fields.at("challenge").get<std::string>();
      const auto payload = fields.at("payload").get<std::string>();
      const Server* prover = nullptr;
      for (const auto& server : servers_) {
        auto given = server->given.find(challenge);
        if (given != server->given.end() && given->second == payload) prover = server.get();
      }
      require(prover != nullptr);
      auto [known, added] = provers_.emplace(fields.at("deviceId").get<std::string>(), prover);
      require(known->second == prover);
    } else if (name == "onNearbyIdentityRequest") {
      require(fields.at("challenge").get<std::string>().size() == 2 * NearbyPacket::challengeBytes);
      answerRequest(fields.at("id").get<std::string>());
    }
  }

  // The radio's own parent: at once, late, never, or with nothing.
  void answerRequest(std::string requestId) {
    int how = input_.ConsumeIntegralInRange<int>(0, 3);
    if (how == 2) return;
    std::optional<std::string> proof;
    if (how != 3) proof = std::string(input_.ConsumeIntegralInRange<std::size_t>(0, 2100), 'p');
    double delay = how == 1 ? input_.ConsumeIntegralInRange<int>(0, 20000) / 1000.0 : 0;
    later(delay, [this, requestId, proof] { radio_->respond(requestId, proof); });
  }

  void later(double delay, std::function<void()> action) {
    scheduled_.push_back(loop_.startTimer(delay, false, std::move(action)));
  }

  void checkTables() const {
    require(radio_->linkCount() <= 8);
    require(radio_->deviceCount() <= 64);
    require(radio_->subscriberCount() <= 16);
    require(radio_->requestCount() <= radio_->subscriberCount());
    require(radio_->requestTimeCount() <= 64);
  }

  FuzzedDataProvider& input_;
  const std::uint64_t seed_;
  ManualLoop loop_;
  sim::SimulatedAir air_;
  SecureRandom random_;
  sim::SimulatedHost& radioHost_ = air_.addHost("radio");
  const sim::IdentityUuids ids_{NearbyAppleRadio::serviceId, NearbyAppleRadio::requestId, NearbyAppleRadio::responseId};
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::string, const Server*> provers_;
  std::unique_ptr<NearbyAppleRadio> radio_;
  std::vector<std::unique_ptr<Timer>> scheduled_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  Run run(input);
  run.play();
  return 0;
}
