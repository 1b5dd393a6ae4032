// What a helper on the simulated air survives: garbage on its sockets and in its directory,
// peers that die in the middle of an exchange, and a directory it cannot use.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>

#include "backends/simulated/air_wire.hpp"
#include "backends/simulated/socket_air.hpp"
#include "common/uuid.hpp"
#include "process/air_helpers.hpp"
#include "support/posix_fd.hpp"

namespace nearby::test {
namespace {

using namespace std::chrono_literals;
namespace air = sim::air;

const Uuid identityService = *Uuid::parse("8BD02D79-B379-4942-8DA6-15B6F14AFA20");

Bytes frame(const air::Message& message) { return air::encode(message).value(); }

// Puts a four-byte big-endian length in front, counting only the body: {0x7F} becomes 00 00 00 01
// 7F. The body is not checked, which lets the tests wrap content that encode would not produce.
Bytes frameOfBody(Bytes body) {
  Bytes framed{static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
               static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  framed.insert(framed.end(), body.begin(), body.end());
  return framed;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The default address is drawn anew for each call, so each session introduces itself as a
// different peer.
Bytes hello(const Uuid& address = Uuid::random()) { return frame(air::Hello{air::protocolVersion, address}); }

sockaddr_un socketAddress(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array. The address was zeroed, so the path stays
  // terminated even if it is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// One end of an air session held by the test, speaking raw bytes.
class RawSession {
 public:
  // Takes over the descriptor, which the destructor closes.
  explicit RawSession(int fd) : fd_(fd) {}
  static RawSession dial(const std::filesystem::path& path) {
    int fd = localStreamSocket();
    auto address = socketAddress(path);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
    return RawSession(fd);
  }
  RawSession(RawSession&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        reader_(std::move(other.reader_)),
        pending_(std::move(other.pending_)),
        ended_(other.ended_) {}
  // Swapping hands the old descriptor to `other`, whose destructor closes it.
  RawSession& operator=(RawSession&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(reader_, other.reader_);
    std::swap(pending_, other.pending_);
    std::swap(ended_, other.ended_);
    return *this;
  }
  ~RawSession() {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(const Bytes& bytes) {
    // The whole buffer must go out in one call; a short send counts as a test failure and is not
    // continued.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), noSignalSend), static_cast<ssize_t>(bytes.size()));
  }
  void close() {
    ::close(fd_);
    // Keeps the destructor from closing the same number again, which by then might belong to
    // another file.
    fd_ = -1;
  }

  // The next message the helper sends; none if it does not come in time or the stream ends.
  std::optional<air::Message> next(std::chrono::milliseconds limit) {
    // One deadline covers all the reads, because a chunk may end inside a message and need
    // another. If a chunk holds several messages, the rest wait in pending_ for later calls.
    auto deadline = Clock::now() + limit;
    while (pending_.empty()) {
      Bytes chunk;
      if (!readSome(chunk, deadline)) return std::nullopt;
      auto messages = reader_.receive(chunk);
      // Bytes the frame reader rejects end the search in the same way as a timeout, so callers see
      // no message in either case.
      if (!messages) return std::nullopt;
      pending_.insert(pending_.end(), messages->begin(), messages->end());
    }
    auto message = std::move(pending_.front());
    pending_.erase(pending_.begin());
    return message;
  }
  // Messages of other kinds met on the way are dropped, not kept for a later call, so callers must
  // ask for kinds in the order they arrive.
  template <class T>
  std::optional<T> nextOf(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      // Passes on only the time that is left, so a run of unwanted messages cannot stretch the
      // limit.
      auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!message) return std::nullopt;
      if (auto* wanted = std::get_if<T>(&*message)) return *wanted;
    }
    return std::nullopt;
  }

  // True when the helper ends the session within `limit`; whatever it sends meanwhile is read
  // and dropped.
  bool endedByHelper(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    Bytes chunk;
    while (readSome(chunk, deadline)) {
    }
    // The loop also stops at the deadline; ended_ tells a closed session from one that merely fell
    // silent.
    return ended_;
  }

 private:
  bool readSome(Bytes& chunk, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd_, POLLIN, 0};
    // Time that has run out must be caught before poll, which takes a negative timeout as waiting
    // without end. A timeout returns false but leaves ended_ unset.
    if (left <= 0ms || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    chunk.resize(4096);
    auto count = ::recv(fd_, chunk.data(), chunk.size(), 0);
    // 0 is an orderly close and a negative count an error such as a reset; both count as the end
    // of the session.
    if (count <= 0) {
      ended_ = true;
      return false;
    }
    chunk.resize(static_cast<std::size_t>(count));
    // At least one byte was read and the chunk is cut to it, so callers never see the unused part
    // of the 4096.
    return true;
  }

  int fd_;
  air::FrameReader reader_;
  std::vector<air::Message> pending_;
  bool ended_ = false;
};

// A socket in the air directory that the test answers on, posing as a helper.
class FakeHelperSocket {
 public:
  // The file is named after the address, so the name a helper finds in the directory agrees with
  // the address the fake gives when it greets as itself.
  FakeHelperSocket(const std::filesystem::path& directory, Uuid address = Uuid::random())
      : address_(address), path_(directory / (address.text() + ".sock")) {
    fd_ = localStreamSocket();
    auto socketPath = socketAddress(path_);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&socketPath), sizeof socketPath), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  // Closing a bound Unix socket leaves its file behind, so it is removed too. Otherwise the next
  // round would start with a dead socket in the directory.
  ~FakeHelperSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const Uuid& address() const { return address_; }

  // The next helper that dials it.
  std::optional<RawSession> accept(std::chrono::milliseconds limit) {
    // A limit of 0 only looks whether a connection is waiting, which lets pumpUntil call this
    // every round without blocking.
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    return RawSession(closeOnExec(::accept(fd_, nullptr, nullptr)));
  }

 private:
  Uuid address_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// A socket file left by a process that died: bound, then closed without being removed.
std::filesystem::path deadSocket(const std::filesystem::path& directory) {
  auto path = directory / (Uuid::random().text() + ".sock");
  // Never listened on, and its descriptor is closed, so only the file remains and nobody can
  // answer a dial.
  int fd = localStreamSocket();
  auto address = socketAddress(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  return path;
}

// Gives each test an air directory of its own, so sockets from one test are not seen by the next.
class AirRobustness : public testing::Test {
 protected:
  // Must run before any helper is created, as the directory reaches the helpers through the
  // environment.
  void SetUp() override { useAir(air.path()); }

  // A fresh peer that must learn `helper`'s identity, and be learned by it.
  void expectServesARealPeer(DrivenHelper& helper) {
    // The proof has a slash and a three-byte character, so the exchange also shows that text
    // beyond ASCII arrives intact.
    DrivenHelper peer("real peer/✓");
    peer.start(true, true);
    // Both directions are required: a helper that still answers but no longer asks, or the
    // reverse, would not pass.
    EXPECT_TRUE(pumpUntil(
        {&helper, &peer}, [&] { return knowsAll(helper, {&peer}) && knowsAll(peer, {&helper}); }, 30s));
    peer.finish();
  }

  AirDirectory air;
};

// ---- Garbage written to a helper's socket -------------------------------------------------------

struct InboundGarbage {
  const char* name;
  // A function, so the bytes are made when the case runs; those with a greeting take a random
  // address at that point.
  std::function<Bytes()> bytes;
  // False when the stream is merely unfinished and the test hangs up itself.
  bool helperHangsUp = true;
};

const std::vector<InboundGarbage>& inboundGarbage() {
  static const std::vector<InboundGarbage> cases = {
      {"RandomBytes",
       [] {
         std::mt19937 random(7);
         Bytes bytes(1000);
         // The fixed seed gives the same 1000 bytes on each run.
         for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
         return bytes;
       }},
      {"LengthOfFourGigabytes",
       [] {
         // Declares 4294967295 bytes and sends one, so the frame can never be completed.
         return Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01};
       }},
      {"LengthJustPastTheLimit",
       [] {
         // One above the largest body. The length is written in the lower three bytes with 0 on
         // top, which works only while the limit stays below 2^24.
         auto length = air::maximumBodyBytes + 1;
         return Bytes{0, static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 8),
                      static_cast<std::uint8_t>(length)};
       }},
      {"EmptyFrame",
       [] {
         // A complete frame with a length of 0, so there is no body to read a kind from.
         return Bytes{0, 0, 0, 0};
       }},
      {"UnknownKind", [] { return frameOfBody({0x7F}); }},
      {"WrongMagic",
       [] {
         return frameOfBody(joined({{0x01, 'X', 'X', 'X', 'X', 0, 0, 0, 1}, Bytes(16, 0xAB)}));
       }},
      {"OtherVersion",
       [] {
         return frame(air::Hello{air::protocolVersion + 1, Uuid::random()});
       }},
      {"TrailingByteAfterHello",
       [] {
         auto body = hello();
         // Takes off the old frame header so that the body can be framed again with its extra
         // byte. The new length then covers that byte, and only the message inside is too long.
         body.erase(body.begin(), body.begin() + air::headerBytes);
         body.push_back(0);
         return frameOfBody(body);
       }},
      {"AdvertisementBeforeHello", [] { return frame(air::Advertisement{{{identityService}}}); }},
      {"PeripheralMessageFromACentral",
       [] {
         // The greeting is valid and comes first, so it is the message after it that has the wrong
         // direction: the side that dialled is the central.
         return joined({hello(), frame(air::PeripheralTraffic{1, sim::WriteReply{1, 0}})});
       }},
      {"SameConnectionOpenedTwice",
       [] {
         auto connect = frame(air::Connect{9, sim::ConnectRequest{185}});
         // The same connection number, 9, is used twice, with nothing closing the first one in
         // between.
         return joined({hello(), connect, connect});
       }},
      {"HelloThenNoise",
       [] {
         // The bytes after the greeting form a complete frame with a two-byte body, so the helper
         // is not left waiting for more.
         return joined({hello(), Bytes{0, 0, 0, 2, 0x13, 0xEE}});
       }},
      // Nothing that makes sense arrives within the handshake time.
      {"Silence", [] { return Bytes{}; }},
      {"HalfAHello",
       [] {
         auto bytes = hello();
         // The header still announces the full greeting, so to the helper this is a frame that has
         // not finished arriving.
         bytes.resize(bytes.size() / 2);
         return bytes;
       }},
      // A central that opens a connection and vanishes in the middle of a write.
      {"VanishesMidWrite",
       [] {
         auto write = frame(air::CentralTraffic{1, sim::WriteRequest{1, 2, 0, Bytes(20, 0x5A), true}});
         // Cuts 7 bytes from the end but leaves the declared length, so the write stays
         // incomplete. The connection was opened just before in the same batch, which means the
         // helper holds state for it when the test hangs up.
         write.resize(write.size() - 7);
         return joined({hello(), frame(air::Connect{1, sim::ConnectRequest{185}}), write});
       },
       false},
  };
  return cases;
}

TEST_F(AirRobustness, GarbageOnItsSocketLeavesTheHelperServing) {
  DrivenHelper helper("steadfast/ß");
  helper.start(true, true);
  // Waits until the radio is reported first as unavailable and then as available. Only after that
  // can the test count on finding the helper's socket.
  ASSERT_TRUE(pumpUntil(
      {&helper},
      [&] {
        return helper.availability() == std::vector<bool>{false, true};
      },
      5s));
  // One socket means it must be the helper's, so front() is the right one to dial.
  ASSERT_EQ(air.sockets().size(), 1u);
  auto socket = air.sockets().front();
  for (const auto& garbage : inboundGarbage()) {
    SCOPED_TRACE(garbage.name);
    auto session = RawSession::dial(socket);
    session.write(garbage.bytes());
    if (garbage.helperHangsUp) {
      // Also reads and drops what the helper sends before closing, such as its own greeting, so
      // that does not look like a failure.
      EXPECT_TRUE(session.endedByHelper(5s));
    } else {
      session.close();
    }
    // Reads what the helper printed during this case. Without it the check for odd lines would see
    // only what later pumps pick up.
    helper.pump(0ms);
  }
  expectServesARealPeer(helper);
  // Still the two reports from the start: none of the sessions made the radio go away and come
  // back.
  EXPECT_EQ(helper.availability(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(helper.oddLines().empty());
  helper.finish();
}

// A peer asking for far more connections at once than one central may hold: the helper answers
// every request, takes no more than its share (requests wait their turn for an advertising event,
// and the waiting count too), and goes on serving.
TEST_F(AirRobustness, APeerAskingForManyConnectionsAtOnceGetsItsShareAndNoMore) {
  DrivenHelper helper("steadfast/ß");
  helper.start(true, true);
  ASSERT_TRUE(pumpUntil(
      {&helper},
      [&] {
        return helper.availability() == std::vector<bool>{false, true};
      },
      5s));
  ASSERT_EQ(air.sockets().size(), 1u);
  auto session = RawSession::dial(air.sockets().front());
  // Has to be above maximumConnectionsPerSession, since the test expects exactly that many
  // acceptances and the rest refused.
  constexpr air::WireConnection asked = 200;
  Bytes requests = hello();
  for (air::WireConnection connection = 1; connection <= asked; ++connection) {
    auto one = frame(air::Connect{connection, sim::ConnectRequest{185}});
    requests.insert(requests.end(), one.begin(), one.end());
  }
  // The greeting and all 200 requests go out in one write, so they pile up at the helper instead
  // of being answered one at a time.
  session.write(requests);

  std::size_t accepted = 0;
  std::size_t refused = 0;
  while (accepted + refused < asked) {
    auto answer = session.nextOf<air::ConnectAnswer>(5s);
    // Five seconds without an answer end the loop, and the sum below then shows how many are
    // missing.
    if (!answer) break;
    // Adds to one of the two counters, depending on whether the answer holds an acceptance.
    ++(answer->accept ? accepted : refused);
  }
  EXPECT_EQ(accepted + refused, asked);
  EXPECT_EQ(accepted, sim::SocketAir::maximumConnectionsPerSession);
  session.close();
  helper.pump(0ms);

  expectServesARealPeer(helper);
  EXPECT_TRUE(helper.oddLines().empty());
  helper.finish();
}

// ---- Garbage from a socket the helper dials -------------------------------------------------------

struct OutboundGarbage {
  const char* name;
  // Plays the peer on a session the helper opened; true when the helper must hang up.
  std::function<bool(RawSession&, const Uuid& self)> play;
};

// Answers as a proper peripheral until the helper's radio opens a connection and asks for the
// services; returns the connection's number.
std::optional<air::WireConnection> acceptAConnection(RawSession& session, const Uuid& self) {
  // The greeting goes first and carries the address from the socket's name; the advertisement then
  // names the identity service, which gives the helper a reason to connect. The helper runs as a
  // process of its own, so it goes on working while the test waits here without pumping it.
  session.write(joined({hello(self), frame(air::Advertisement{{{identityService}}})}));
  auto connect = session.nextOf<air::Connect>(10s);
  if (!connect) return std::nullopt;
  session.write(frame(air::ConnectAnswer{connect->connection, sim::ConnectAccept{512}}));
  auto traffic = session.nextOf<air::CentralTraffic>(5s);
  // The first traffic on the new connection must be the request for services; any other message
  // counts as failure.
  if (!traffic || !std::holds_alternative<sim::DiscoverServicesRequest>(traffic->message)) return std::nullopt;
  return connect->connection;
}

// Each case gets a session the helper has just opened and `self`, the address it dialled.
// Returning true makes the test wait for the helper to hang up, so a case that closes the session
// itself has to return false.
const std::vector<OutboundGarbage>& outboundGarbage() {
  static const std::vector<OutboundGarbage> cases = {
      {"NoiseInsteadOfHello",
       [](RawSession& session, const Uuid&) {
         // A complete frame with a two-byte body in place of the greeting, so the length is right
         // and the content is not.
         session.write(Bytes{0, 0, 0, 2, 0xDE, 0xAD});
         return true;
       }},
      {"HelloFromSomeoneElse",
       [](RawSession& session, const Uuid&) {
         // Greets with a random address instead of `self`, so it does not match the socket that
         // was dialled.
         session.write(hello());
         return true;
       }},
      {"CentralMessageFromAPeripheral",
       [](RawSession& session, const Uuid& self) {
         // Asking for services belongs to the side that dialled, which is the helper here, so the
         // peer is speaking the wrong role.
         session.write(joined({hello(self), frame(air::CentralTraffic{1, sim::DiscoverServicesRequest{}})}));
         return true;
       }},
      {"UnknownKindMidExchange",
       [](RawSession& session, const Uuid& self) {
         EXPECT_TRUE(acceptAConnection(session, self));
         // Sent only after the service request has come in, so the session breaks off while the
         // helper is waiting for a reply.
         session.write(frameOfBody({0x2F, 0, 0}));
         return true;
       }},
      {"ServicesReplyCutShortThenGone",
       [](RawSession& session, const Uuid& self) {
         auto connection = acceptAConnection(session, self);
         EXPECT_TRUE(connection);
         // value_or keeps the case running after a failed expectation, where dereferencing an
         // empty result would be undefined.
         auto reply = frame(air::PeripheralTraffic{connection.value_or(0), sim::ServicesReply{{{7, identityService}}}});
         // The last 5 bytes are missing while the header promises them, so the helper sees the
         // stream end in the middle of the reply.
         reply.resize(reply.size() - 5);
         session.write(reply);
         session.close();
         return false;
       }},
  };
  return cases;
}

TEST_F(AirRobustness, GarbageFromAPeerItDialsLeavesTheHelperServing) {
  DrivenHelper helper("steadfast/ß");
  helper.start(true, true);
  for (const auto& garbage : outboundGarbage()) {
    SCOPED_TRACE(garbage.name);
    // A new fake for each case, under a new address. It is declared before the session, so the
    // session closes first and the socket file is removed last.
    FakeHelperSocket fake(air.path());
    std::optional<RawSession> session;
    // The condition has a side effect: it stores the accepted session, which the rest of the case
    // uses.
    ASSERT_TRUE(pumpUntil(
        {&helper}, [&] { return (session = fake.accept(0ms)).has_value(); }, 5s));
    // It introduces itself first, as itself.
    auto greeting = session->next(2s);
    ASSERT_TRUE(greeting && std::holds_alternative<air::Hello>(*greeting));
    // Both addresses are valid here, so this catches a helper that greets with the address it
    // dialled instead of its own.
    EXPECT_NE(std::get<air::Hello>(*greeting).address, fake.address());
    bool hangsUp = garbage.play(*session, fake.address());
    if (hangsUp) {
      EXPECT_TRUE(session->endedByHelper(5s));
    }
    helper.pump(0ms);
  }
  expectServesARealPeer(helper);
  EXPECT_TRUE(helper.oddLines().empty());
  helper.finish();
}

TEST_F(AirRobustness, StrangeEntriesInTheDirectoryAreLeftAloneAndDeadSocketsRemoved) {
  // Has a valid address and the right extension, so only its type tells the helper that this is no
  // peer. The folder below is built the same way.
  auto regularFile = air.path() / (Uuid::random().text() + ".sock");
  std::ofstream(regularFile) << "not a socket";
  auto folder = air.path() / (Uuid::random().text() + ".sock");
  std::filesystem::create_directory(folder);
  auto otherName = air.path() / "notes.txt";
  std::ofstream(otherName) << "hello";
  auto dead = deadSocket(air.path());

  DrivenHelper helper("steadfast/ß");
  helper.start(true, true);
  // Waiting for the dead socket to go also makes sure the helper has worked through the directory
  // before the others are checked.
  ASSERT_TRUE(pumpUntil(
      {&helper}, [&] { return !std::filesystem::exists(dead); }, 5s));
  expectServesARealPeer(helper);
  for (const auto& kept : {regularFile, folder, otherName}) EXPECT_TRUE(std::filesystem::exists(kept)) << kept;
  helper.finish();
}

// ---- Peers that die in the middle of a response ---------------------------------------------------

struct Victim {
  const char* name;
  bool challenger;  // else the responder
};
// Without it GoogleTest would print the parameter as raw bytes.
void PrintTo(const Victim& victim, std::ostream* out) { *out << victim.name; }

// AirRobustness already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class PeerKilledMidResponse : public AirRobustness, public testing::WithParamInterface<Victim> {};

TEST_P(PeerKilledMidResponse, SurvivorKeepsServing) {
  // The longest proof (2048 bytes of UTF-8): many notifications, so the transmit queue fills.
  std::string longProof(2039, 'p');
  // A slash and 2 + 1 + 2 + 3 bytes of letters and snowman make 9, and 2039 + 9 = 2048.
  longProof += "/ünï☃";
  ASSERT_EQ(longProof.size(), 2048u);
  // Told not to answer by itself, so the test decides when the response starts and can kill a side
  // right after it.
  auto responder = std::make_unique<DrivenHelper>("responder", false);
  auto challenger = std::make_unique<DrivenHelper>("challenger");
  // One side only advertises and the other only scans, which leaves a single direction of asking
  // and makes the roles certain.
  responder->start(true, false);
  challenger->start(false, true);
  ASSERT_TRUE(pumpUntil(
      {responder.get(), challenger.get()}, [&] { return !responder->requests().empty(); }, 30s));
  // Only writes the command. Nothing is pumped before the kill below, so the test does not wait
  // for the response to get across.
  auto answer = responder->respond(responder->requests().back().id, longProof);

  if (GetParam().challenger) {
    challenger->kill();
    challenger->expectQuietStderr();
    // The command must be answered, and with ok, even though the one who asked is gone.
    ASSERT_TRUE(pumpUntil(
        {responder.get()}, [&] { return responder->response(answer).has_value(); }, 5s));
    EXPECT_EQ(responder->response(answer)->value("ok", false), true);
    // The responder now answers a new challenger.
    DrivenHelper next("next challenger");
    next.start(false, true);
    // Starts behind the requests already seen, so the one from the dead challenger is not answered
    // again.
    std::size_t answered = responder->requests().size();
    ASSERT_TRUE(pumpUntil(
        {responder.get(), &next},
        [&] {
          // Runs inside the condition, so each round answers what the last pump brought in,
          // including a repeated request from the same challenger.
          for (; answered < responder->requests().size(); ++answered) {
            responder->respond(responder->requests()[answered].id, longProof);
          }
          return next.identityWithPayload(longProof).has_value();
        },
        30s));
    next.finish();
    responder->finish();
  } else {
    responder->kill();
    responder->expectQuietStderr();
    // Whatever part of the response arrived, the challenger goes on with the next peer.
    DrivenHelper next("next responder/✓");
    next.start(true, false);
    ASSERT_TRUE(pumpUntil(
        {challenger.get(), &next}, [&] { return knowsAll(*challenger, {&next}); }, 30s));
    // The long proof may have arrived whole or not at all, and both are fine. A shortened one
    // would match neither text and fail.
    for (const auto& identity : challenger->identities()) {
      EXPECT_TRUE(identity.payload == longProof || identity.payload == next.proof()) << identity.payload;
    }
    next.finish();
    challenger->finish();
  }
}

INSTANTIATE_TEST_SUITE_P(Victims, PeerKilledMidResponse,
                         testing::Values(Victim{"Challenger", true}, Victim{"Responder", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A directory the helper cannot use --------------------------------------------------------------

struct UnusableDirectory {
  const char* name;
  // Gets the fixture's directory, so whatever a case creates there is removed with it.
  std::function<std::filesystem::path(const std::filesystem::path& scratch)> make;
};
void PrintTo(const UnusableDirectory& directory, std::ostream* out) { *out << directory.name; }

class UnusableAir : public AirRobustness, public testing::WithParamInterface<UnusableDirectory> {};

TEST_P(UnusableAir, ReportsUnavailableAndKeepsQuiet) {
  // Replaces the directory set in SetUp and has to come before the helper is created.
  useAir(GetParam().make(air.path()));
  DrivenHelper helper("lonely");
  helper.start(true, true);
  // Long enough for several attempts to listen.
  pumpUntil(
      {&helper}, [] { return false; }, 1500ms);
  // One report only: further failed attempts must not repeat that the radio is unavailable.
  EXPECT_EQ(helper.availability(), std::vector<bool>{false});
  // The open command had id 1, so 2 is the configure that followed it. It must succeed although
  // there is no air to use.
  auto configured = helper.response(2);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->value("ok", false), true);
  helper.finish();
}

INSTANTIATE_TEST_SUITE_P(Directories, UnusableAir,
                         testing::Values(UnusableDirectory{"Missing",
                                                           [](const auto& scratch) { return scratch / "missing"; }},
                                         UnusableDirectory{"RegularFile",
                                                           [](const auto& scratch) {
                                                             auto file = scratch / "file";
                                                             std::ofstream(file) << "x";
                                                             return file;
                                                           }},
                                         UnusableDirectory{"NotWritable",
                                                           [](const auto& scratch) -> std::filesystem::path {
                                                             // Permission bits do not stop root; sysfs refuses sockets
                                                             // to everyone.
                                                             if (::geteuid() == 0) return "/sys";
                                                             // Created first and restricted afterwards to reading
                                                             // and entering, so no socket can be made inside.
                                                             auto folder = scratch / "read-only";
                                                             std::filesystem::create_directory(folder);
                                                             ::chmod(folder.c_str(), S_IRUSR | S_IXUSR);
                                                             return folder;
                                                           }},
                                         UnusableDirectory{"TooLongForASocketPath",
                                                           [](const auto& scratch) {
                                                             // The folder can be created, but a socket named like
                                                             // those above would need 100 + 1 + 36 + 5 = 142
                                                             // characters even without the scratch path, while
                                                             // sun_path holds 108 on Linux.
                                                             auto folder = scratch / std::string(100, 'd');
                                                             std::filesystem::create_directory(folder);
                                                             return folder;
                                                           }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AirRobustness, AvailabilityFollowsTheDirectoryComingAndGoing) {
  auto later = air.path() / "later";
  // The directory does not exist yet, so the first report has to be that the radio is unavailable.
  useAir(later);
  DrivenHelper helper("patient");
  helper.start(true, true);
  // Waits for the list to reach `count` reports. Each change to the directory waits for the report
  // on the one before, since two quick changes could pass unnoticed as one.
  auto reports = [&](std::size_t count) {
    return pumpUntil(
        {&helper}, [&] { return helper.availability().size() >= count; }, 5s);
  };
  ASSERT_TRUE(reports(1));
  std::filesystem::create_directory(later);
  ASSERT_TRUE(reports(2));
  // Takes the helper's socket away with the directory, so after the next creation it has to listen
  // anew to become available.
  std::filesystem::remove_all(later);
  ASSERT_TRUE(reports(3));
  std::filesystem::create_directory(later);
  ASSERT_TRUE(reports(4));
  EXPECT_EQ(helper.availability(), (std::vector<bool>{false, true, false, true}));
  // Shows that the new socket really works: the peer uses the same directory, as the environment
  // still points to it.
  expectServesARealPeer(helper);
  helper.finish();
}

}  // namespace
}  // namespace nearby::test
