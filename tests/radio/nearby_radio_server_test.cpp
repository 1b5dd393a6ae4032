// The server side on its own, against a peripheral manager whose transmit queue fills at a chosen
// notification: the whole radio leaves that moment to the platform, here every moment is tried.

#include "radio/nearby_radio_server.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/seeded_random.hpp"
#include "common/uuid.hpp"
#include "platform/ble.hpp"
#include "radio/radio_role.hpp"
#include "support/sim/frames.hpp"

namespace nearby {
namespace {

class TestCentral final : public ble::Central {
 public:
  explicit TestCentral(Uuid identifier) : identifier_(identifier) {}
  Uuid identifier() const override { return identifier_; }
  std::size_t maximumUpdateValueLength() const override { return 20; }

 private:
  Uuid identifier_;
};

// Takes notifications until the offer numbered `fullAt` (from 1), refuses every offer from then
// until the test drains it again.
class FillingManager final : public ble::PeripheralManager {
 public:
  struct Offer {
    Uuid central;
    Bytes frame;
    bool taken;
  };

  std::size_t fullAt = 0;
  bool full = false;
  std::vector<Offer> offers;
  std::shared_ptr<ble::MutableService> service;

  ble::ManagerState state() const override { return ble::ManagerState::poweredOn; }
  void setDelegate(std::weak_ptr<ble::PeripheralManagerDelegate>) override {}
  void addService(const std::shared_ptr<ble::MutableService>& added) override { service = added; }
  void removeAllServices() override {}
  void startAdvertising(const ble::AdvertisementData&) override {}
  bool isAdvertising() const override { return false; }
  void stopAdvertising() override {}
  void respond(const std::shared_ptr<ble::AttRequest>&, ble::AttResult) override {}
  bool updateValue(const Bytes& value, const std::shared_ptr<ble::MutableCharacteristic>&,
                   const std::vector<std::shared_ptr<ble::Central>>& centrals) override {
    if (offers.size() + 1 == fullAt) full = true;
    offers.push_back({centrals.at(0)->identifier(), value, !full});
    return !full;
  }
};

// A radio that is ready and advertising, on a clock that stands still.
class ServingRadio final : public RadioRoleOwner {
 public:
  explicit ServingRadio(ble::PeripheralManager& manager) : manager_(manager) {}
  std::vector<JsonObject> requests;

  bool serving() const override { return true; }
  bool scanning() const override { return false; }
  bool closed() const override { return false; }
  double now() const override { return 100.0; }
  const SecureRandom& random() const override { return random_; }
  void event(const std::string& name, JsonObject fields) override {
    if (name == "onNearbyIdentityRequest") requests.push_back(std::move(fields));
  }
  ble::CentralManager* centralManager() const override { return nullptr; }
  ble::PeripheralManager* peripheralManager() const override { return &manager_; }
  std::weak_ptr<ble::PeripheralDelegate> peerDelegate() const override { return {}; }

 private:
  ble::PeripheralManager& manager_;
  SecureRandom random_ = seededRandom(7);
};

struct Exchange {
  std::shared_ptr<ble::Central> central;
  Bytes challenge;
  std::string proof;
  Bytes response() const {
    Bytes message = challenge;
    message.insert(message.end(), proof.begin(), proof.end());
    return message;
  }
};

// Two centrals whose responses are answered one after the other, the queue filling at the
// offer numbered `fullAt` (0: never); drains until nothing is refused any more.
std::vector<FillingManager::Offer> notify(const std::vector<Exchange>& exchanges, std::size_t fullAt) {
  FillingManager manager;
  manager.fullAt = fullAt;
  ServingRadio radio{manager};
  NearbyRadioServer server{radio};
  server.publish(manager);
  const auto characteristics = manager.service->characteristics();
  const auto& request = characteristics.at(0);
  const auto& response = characteristics.at(1);

  for (const auto& exchange : exchanges) {
    server.didSubscribe(exchange.central, response);
    for (const auto& frame : sim::framesOf(exchange.challenge, 20)) {
      server.didReceiveWriteRequests(
          manager, {std::make_shared<ble::AttRequest>(ble::AttRequest{exchange.central, request, 0, frame})});
    }
  }
  EXPECT_EQ(radio.requests.size(), exchanges.size());
  for (std::size_t n = 0; n < exchanges.size() && n < radio.requests.size(); ++n) {
    EXPECT_TRUE(server.respond(radio.requests[n].at("id").get<std::string>(), exchanges[n].proof));
  }
  while (manager.full) {
    manager.full = false;
    server.drainNotifications();
  }
  return manager.offers;
}

TEST(NearbyRadioServerNotifications, ARefusedFrameIsOfferedAgainBeforeAnyOtherWhereverTheQueueFills) {
  const std::vector<Exchange> exchanges{
      {std::make_shared<TestCentral>(*Uuid::parse("5E1F0000-0000-4000-8000-00000000000A")), Bytes(32, 0xA1),
       "the proof of a central that reads twenty bytes at a time"},
      {std::make_shared<TestCentral>(*Uuid::parse("5E1F0000-0000-4000-8000-00000000000B")), Bytes(32, 0xB2),
       "another, shorter proof"},
  };
  const std::size_t offersUnrefused = notify(exchanges, 0).size();
  ASSERT_GT(offersUnrefused, 4u);

  for (std::size_t fullAt = 1; fullAt <= offersUnrefused; ++fullAt) {
    SCOPED_TRACE("queue full at offer " + std::to_string(fullAt));
    const auto offers = notify(exchanges, fullAt);
    std::map<Uuid, std::vector<Bytes>> taken;
    for (std::size_t n = 0; n < offers.size(); ++n) {
      if (offers[n].taken) taken[offers[n].central].push_back(offers[n].frame);
      if (offers[n].taken || n + 1 == offers.size()) continue;
      EXPECT_EQ(offers[n + 1].central, offers[n].central) << "offer " << n + 2 << " overtook a refused frame";
      EXPECT_EQ(offers[n + 1].frame, offers[n].frame) << "offer " << n + 2 << " overtook a refused frame";
    }
    EXPECT_EQ(taken.size(), exchanges.size());
    std::size_t takenFrames = 0;
    for (const auto& exchange : exchanges) {
      const auto& frames = taken[exchange.central->identifier()];
      takenFrames += frames.size();
      EXPECT_EQ(sim::messageOf(frames), exchange.response());
    }
    EXPECT_EQ(takenFrames, offersUnrefused) << "a frame was taken twice or lost";
  }
}

}  // namespace
}  // namespace nearby
