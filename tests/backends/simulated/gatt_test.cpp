// Writes, subscriptions, notifications with flow control, service changes and fault hooks.

#include <gtest/gtest.h>

#include <algorithm>

#include "backends/simulated/att_error.hpp"
#include "sim_fixture.hpp"
#include "support/sim/frames.hpp"

namespace nearby::sim {
namespace {

class ConnectedTest : public SimulatedAirTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.publish(ids));
    ASSERT_TRUE(client.open(serverHost));
  }

  ScriptedPeripheral server{loop, serverHost};
  ScriptedCentral client{loop, clientHost, ids};
};

struct AnswerCase {
  ble::AttResult result;
  std::uint8_t seenByClient;
};

class WriteAnswerTest : public ConnectedTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(WriteAnswerTest, TheServersAnswerReachesTheWriter) {
  server.answerWrites(GetParam().result);
  EXPECT_EQ(client.write({0xAA, 0xBB}), GetParam().seenByClient);

  ASSERT_EQ(server.writes().size(), 1u);
  const auto& request = *server.writes().front();
  EXPECT_EQ(request.characteristic, server.characteristic(ids.request));
  EXPECT_EQ(request.offset, 0u);
  EXPECT_EQ(request.value, (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(request.central, serverHost.centralFor(clientHost));
  auto answer = client.events().last("didWriteValue");
  EXPECT_EQ(answer->characteristic, client.request());
  EXPECT_EQ(answer->error.has_value(), GetParam().result != ble::AttResult::success);
}

INSTANTIATE_TEST_SUITE_P(Results, WriteAnswerTest,
                         ::testing::Values(AnswerCase{ble::AttResult::success, 0x00},
                                           AnswerCase{ble::AttResult::writeNotPermitted, 0x03},
                                           AnswerCase{ble::AttResult::invalidAttributeValueLength, 0x0D},
                                           AnswerCase{ble::AttResult::unlikelyError, 0x0E}));

TEST_F(ConnectedTest, AnUnansweredWriteLeavesTheWriterWaitingUntilTheAnswerComes) {
  server.answerWrites(std::nullopt);
  EXPECT_EQ(client.write({1}), std::nullopt);
  loop.advance(30.0);
  EXPECT_TRUE(client.answers().empty());

  server.manager().respond(server.writes().front(), ble::AttResult::success);
  EXPECT_TRUE(runUntil(loop, [&] { return client.answers() == std::vector<std::uint8_t>{0}; }));
}

TEST_F(ConnectedTest, ABatchIsAnsweredOnlyThroughItsFirstRequestAndOnlyOnce) {
  SimulatedHost& otherHost = air.addHost("other");
  ScriptedCentral other(loop, otherHost, ids);
  ASSERT_TRUE(other.open(serverHost));
  server.answerWrites(std::nullopt);
  serverHost.batchIncomingWrites(2);

  client.send({1});
  other.send({2});
  loop.advance(0.1);
  ASSERT_EQ(server.events().count("didReceiveWriteRequests"), 1u);
  auto batch = server.events().last("didReceiveWriteRequests")->requests;
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0]->central->identifier(), serverHost.centralFor(clientHost)->identifier());
  EXPECT_EQ(batch[1]->central->identifier(), serverHost.centralFor(otherHost)->identifier());

  server.manager().respond(batch[1], ble::AttResult::success);
  loop.advance(0.1);
  EXPECT_TRUE(client.answers().empty());
  EXPECT_TRUE(other.answers().empty());

  server.manager().respond(batch[0], ble::AttResult::invalidAttributeValueLength);
  server.manager().respond(batch[0], ble::AttResult::success);
  loop.advance(0.1);
  EXPECT_EQ(client.answers(), std::vector<std::uint8_t>{0x0D});
  EXPECT_EQ(other.answers(), std::vector<std::uint8_t>{0x0D});

  // Batching was for those two only.
  client.send({3});
  loop.advance(0.1);
  EXPECT_EQ(server.events().last("didReceiveWriteRequests")->requests.size(), 1u);
}

TEST_F(ConnectedTest, RawWritesCarryAnyOffsetAndReachAnyCharacteristic) {
  EXPECT_EQ(client.write({1}, {.offset = 7}), 0);
  EXPECT_EQ(server.writes().back()->offset, 7u);

  // Writing to the notify-only characteristic still reaches the server, which decides.
  EXPECT_EQ(client.write({2}, {.target = client.response()}), 0);
  EXPECT_EQ(server.writes().back()->characteristic, server.characteristic(ids.response));

  // A hook can also redirect a write its caller meant for another characteristic.
  clientHost.setRawWriteHook([&](RawWrite& write) { write.characteristic = client.response(); });
  client.peripheral()->writeValue({3}, client.request(), ble::WriteType::withResponse);
  loop.advance(0.1);
  EXPECT_EQ(server.writes().back()->characteristic, server.characteristic(ids.response));
  EXPECT_EQ(client.events().last("didWriteValue")->characteristic, client.request())
      << "the answer names what the caller wrote to";
}

TEST_F(ConnectedTest, WritesWithoutResponseAreDeliveredAndNeverAnswered) {
  client.send({9}, {.type = ble::WriteType::withoutResponse});
  loop.advance(0.1);
  ASSERT_EQ(server.writes().size(), 1u);
  EXPECT_EQ(server.writes().front()->value, Bytes{9});
  loop.advance(1.0);
  EXPECT_EQ(client.events().count("didWriteValue"), 0u);
}

TEST_F(SimulatedAirTest, WriteLengthIsWhatTheServerAllowedWhenTheConnectionOpened) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  serverHost.setMaximumWriteLength(100);
  ScriptedCentral client(loop, clientHost, ids);
  ASSERT_TRUE(client.open(serverHost));
  serverHost.setMaximumWriteLength(20);

  for (auto type : {ble::WriteType::withResponse, ble::WriteType::withoutResponse}) {
    EXPECT_EQ(client.peripheral()->maximumWriteValueLength(type), 100u);
  }
  EXPECT_EQ(client.write(Bytes(100, 1)), 0);
  EXPECT_EQ(client.write(Bytes(101, 1)), 0x0E);
  EXPECT_EQ(server.writes().size(), 1u);
}

TEST_F(ConnectedTest, SubscriptionReachesTheServerBeforeTheClientHearsOfIt) {
  ASSERT_TRUE(client.unsubscribe());
  EXPECT_EQ(server.events().names().back(), "didUnsubscribe");
  auto before = server.events().count("didSubscribe");
  client.peripheral()->setNotifyValue(true, client.response());
  loop.advance(0.015);
  EXPECT_EQ(server.events().count("didSubscribe"), before + 1);
  EXPECT_FALSE(client.response()->isNotifying());
  loop.advance(0.01);
  EXPECT_TRUE(client.response()->isNotifying());
  EXPECT_EQ(client.events().last("didUpdateNotificationState")->characteristic, client.response());

  auto subscription = server.events().last("didSubscribe");
  EXPECT_EQ(subscription->central, serverHost.centralFor(clientHost));
  EXPECT_EQ(subscription->characteristic, server.characteristic(ids.response));
}

TEST_F(SimulatedAirTest, NotificationsReachOnlySubscribersAndAreCutToTheirLength) {
  ScriptedPeripheral server(loop, serverHost);
  ASSERT_TRUE(server.publish(ids));
  clientHost.setMaximumUpdateLength(10);
  ScriptedCentral client(loop, clientHost, ids);
  ASSERT_TRUE(client.open(serverHost));
  SimulatedHost& listenerHost = air.addHost("listener");
  ScriptedCentral listener(loop, listenerHost, ids);
  ASSERT_TRUE(listener.open(serverHost));
  SimulatedHost& bystanderHost = air.addHost("bystander");
  ScriptedCentral bystander(loop, bystanderHost, ids);
  ASSERT_TRUE(bystander.connect(serverHost));
  ASSERT_TRUE(bystander.discover());
  EXPECT_EQ(serverHost.centralFor(clientHost)->maximumUpdateValueLength(), 10u);
  EXPECT_EQ(serverHost.centralFor(listenerHost)->maximumUpdateValueLength(), 185u);

  Bytes value(20);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
  server.notify({value});
  ASSERT_TRUE(client.waitForNotifications(1));
  ASSERT_TRUE(listener.waitForNotifications(1));
  EXPECT_EQ(client.notifications().front(), Bytes(value.begin(), value.begin() + 10));
  EXPECT_EQ(client.response()->value(), Bytes(value.begin(), value.begin() + 10));
  EXPECT_EQ(listener.notifications().front(), value);

  server.notify({{7}}, serverHost.centralFor(listenerHost));
  ASSERT_TRUE(listener.waitForNotifications(2));
  ASSERT_TRUE(client.unsubscribe());
  server.notify({{8}});
  ASSERT_TRUE(listener.waitForNotifications(3));
  loop.advance(0.5);
  EXPECT_EQ(client.notifications().size(), 1u) << "neither a value for another central nor one after unsubscribing";
  EXPECT_TRUE(bystander.notifications().empty());
}

TEST_F(ConnectedTest, AFullTransmitQueueRefusesAndThenSignalsReadiness) {
  serverHost.setTransmitQueueCapacity(2);
  auto response = server.characteristic(ids.response);
  auto& manager = server.manager();
  EXPECT_TRUE(manager.updateValue({1}, response, {}));
  EXPECT_TRUE(manager.updateValue({2}, response, {}));
  EXPECT_FALSE(manager.updateValue({3}, response, {}));
  EXPECT_EQ(server.events().count("isReadyToUpdateSubscribers"), 0u);

  ASSERT_TRUE(runUntil(loop, [&] { return server.events().count("isReadyToUpdateSubscribers") == 1; }));
  EXPECT_TRUE(manager.updateValue({3}, response, {}));
  ASSERT_TRUE(client.waitForNotifications(3));
  EXPECT_EQ(client.notifications(), (std::vector<Bytes>{{1}, {2}, {3}})) << "nothing refused was delivered";
  loop.advance(1.0);
  EXPECT_EQ(server.events().count("isReadyToUpdateSubscribers"), 1u) << "readiness follows refusals only";
}

TEST_F(ConnectedTest, AQueueThatRefusesEverythingStaysSilentUntilItHasRoom) {
  serverHost.setTransmitQueueCapacity(0);
  auto response = server.characteristic(ids.response);
  EXPECT_FALSE(server.manager().updateValue({1}, response, {}));
  loop.advance(5.0);
  EXPECT_EQ(server.events().count("isReadyToUpdateSubscribers"), 0u);
  EXPECT_TRUE(client.notifications().empty());

  serverHost.setTransmitQueueCapacity(4);
  loop.runPending();
  EXPECT_EQ(server.events().count("isReadyToUpdateSubscribers"), 1u);
  EXPECT_TRUE(server.manager().updateValue({1}, response, {}));
  EXPECT_TRUE(client.waitForNotifications(1));
}

TEST_F(ConnectedTest, RemovedServicesAreInvalidatedOnConnectedCentrals) {
  auto service = client.service();
  server.manager().removeAllServices();
  ASSERT_TRUE(runUntil(loop, [&] { return client.events().count("didModifyServices") == 1; }));
  EXPECT_EQ(client.events().last("didModifyServices")->invalidated,
            std::vector<std::shared_ptr<ble::Service>>{service});
  EXPECT_TRUE(client.peripheral()->services()->empty());
  EXPECT_FALSE(client.response()->isNotifying());
  EXPECT_EQ(server.events().count("didUnsubscribe"), 0u) << "the owner removed them itself";
  EXPECT_EQ(client.write({1}), 0x01) << "the server no longer has the handle";
}

TEST_F(ConnectedTest, AddingAServiceTwiceOrWhilePoweredOffIsAnError) {
  auto service = server.services().front();
  server.manager().addService(service);
  loop.runPending();
  EXPECT_TRUE(server.events().last("didAddService")->error);

  serverHost.setPeripheralState(ble::ManagerState::poweredOff);
  server.manager().addService(ScriptedPeripheral::identityService(ids));
  loop.runPending();
  EXPECT_TRUE(server.events().last("didAddService")->error);
}

TEST_F(ConnectedTest, ScriptedPeersExchangeFramedMessages) {
  Bytes message(45);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
  server.respondToMessages([](const Bytes& received, const ble::Central& central) {
    Bytes reply(received.rbegin(), received.rend());
    return framesOf(reply, std::min<std::size_t>(12, central.maximumUpdateValueLength()));
  });
  EXPECT_EQ(client.writeMessage(message, 20), 0);
  EXPECT_EQ(server.writes().size(), 3u) << "16 payload bytes a frame";
  auto reply = client.waitForMessage();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, Bytes(message.rbegin(), message.rend()));
  EXPECT_EQ(client.notifications().size(), 6u);
}

TEST(FramesTest, ReassemblyIsStrictAboutOffsetsAndTotals) {
  Bytes message{1, 2, 3, 4, 5};
  auto frames = framesOf(message, 7);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Bytes{0, 5, 0, 0, 1, 2, 3}));
  EXPECT_EQ(frames[1], (Bytes{0, 5, 0, 3, 4, 5}));
  EXPECT_EQ(messageOf(frames), message);
  EXPECT_EQ(messageOf({frames[0]}), std::nullopt);
  EXPECT_EQ(messageOf({frames[1], frames[0]}), std::nullopt);
  EXPECT_EQ(messageOf({frames[0], frame(6, 3, Bytes{4, 5})}), std::nullopt);
  EXPECT_EQ(messageOf({frame(2, 0, Bytes{1, 2, 3})}), std::nullopt);
}

// ---- Fault hooks ------------------------------------------------------------------------------

class FaultTest : public ConnectedTest, public ::testing::WithParamInterface<SimOperation> {
 protected:
  SimulatedHost& faultyHost() { return GetParam() == SimOperation::addService ? serverHost : clientHost; }

  // Runs the operation once: none when no outcome arrived, otherwise whether it failed.
  std::optional<bool> attempt() {
    if (GetParam() == SimOperation::connect) return attemptConnection();
    auto& peripheral = *client.peripheral();
    const char* callback = nullptr;
    switch (GetParam()) {
      case SimOperation::discoverServices:
        callback = "didDiscoverServices";
        peripheral.discoverServices({});
        break;
      case SimOperation::discoverCharacteristics:
        callback = "didDiscoverCharacteristics";
        peripheral.discoverCharacteristics({}, client.service());
        break;
      case SimOperation::setNotifyValue:
        callback = "didUpdateNotificationState";
        peripheral.setNotifyValue(true, client.response());
        break;
      case SimOperation::writeValue:
        callback = "didWriteValue";
        peripheral.writeValue({1}, client.request(), ble::WriteType::withResponse);
        break;
      case SimOperation::addService: return attemptServiceAddition();
      case SimOperation::connect: break;
    }
    return outcome(client.events(), callback, [&] { loop.advance(0.5); });
  }

  template <class Recorder>
  static std::optional<bool> outcome(Recorder& recorder, const char* callback, const std::function<void()>& run) {
    auto before = recorder.count(callback);
    run();
    if (recorder.count(callback) == before) return std::nullopt;
    return recorder.last(callback)->error.has_value();
  }

  std::optional<bool> attemptServiceAddition() {
    return outcome(server.events(), "didAddService", [&] {
      server.manager().addService(ScriptedPeripheral::identityService(ids));
      loop.advance(0.5);
    });
  }

  std::optional<bool> attemptConnection() {
    client.disconnect();
    auto& events = client.events();
    auto connected = events.count("didConnect");
    auto failed = events.count("didFailToConnect");
    client.manager().connect(client.peripheral());
    loop.advance(0.5);
    if (events.count("didConnect") > connected) return false;
    if (events.count("didFailToConnect") > failed) return true;
    return std::nullopt;
  }
};

TEST_P(FaultTest, FailsOnceAlwaysOrNeverAnswers) {
  faultyHost().setFault(GetParam(), SimFault::failNext);
  EXPECT_EQ(attempt(), true);
  EXPECT_EQ(attempt(), false);
  faultyHost().setFault(GetParam(), SimFault::failAlways);
  EXPECT_EQ(attempt(), true);
  EXPECT_EQ(attempt(), true);
  faultyHost().setFault(GetParam(), SimFault::stall);
  EXPECT_EQ(attempt(), std::nullopt);
  faultyHost().setFault(GetParam(), SimFault::none);
  EXPECT_EQ(attempt(), false);
}

INSTANTIATE_TEST_SUITE_P(Operations, FaultTest,
                         ::testing::Values(SimOperation::connect, SimOperation::discoverServices,
                                           SimOperation::discoverCharacteristics, SimOperation::setNotifyValue,
                                           SimOperation::writeValue, SimOperation::addService));

TEST(AttErrorTest, CodesSurviveTheErrorText) {
  for (std::uint8_t code : {0x01, 0x03, 0x0D, 0x0E, 0x80, 0xFF}) {
    EXPECT_EQ(attErrorCode(attError(code)), code);
  }
  EXPECT_EQ(attErrorCode(ble::Error{"not connected"}), std::nullopt);
  EXPECT_EQ(attErrorCode(ble::Error{"ATT error 0xZZ"}), std::nullopt);
}

}  // namespace
}  // namespace nearby::sim
