/*
 * Runs helper processes for the tests and plays their parent over lines of JSON. command numbers
 * and writes each request; pump reads lines until its time is up and gives them to handle, which
 * files responses by id and events by kind. The token in the open response is needed by configure
 * and respond, so start only queues the configuration and handle sends it once the token is there.
 * Nothing is read between pumps, so a test has to pump, mostly through pumpUntil, to see progress.
 */
#include "process/air_helpers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <csignal>
#include <system_error>
#include <utility>

namespace nearby::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* airVariable = "NEARBY_SIMULATED_AIR";

}  // namespace

AirDirectory::AirDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nearby-air-XXXXXX").string();
  // mkdtemp replaces the X characters in place, hence the writable copy of the pattern, which
  // holds the real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

AirDirectory::~AirDirectory() {
  // With an error code remove_all reports trouble without throwing a filesystem error, which would
  // end the program if it left a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::filesystem::path> AirDirectory::sockets() const {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  // A directory that cannot be opened gives an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
    // The name alone is not enough, since a regular file or folder may end in .sock too.
    if (entry.is_socket(error) && entry.path().extension() == ".sock") found.push_back(entry.path());
  }
  return found;
}

void useAir(const std::filesystem::path& directory) { setenv(airVariable, directory.c_str(), 1); }

DrivenHelper::DrivenHelper(std::string proof, bool answersRequests)
    : proof_(std::move(proof)), answersRequests_(answersRequests), process_(NEARBY_HELPER_PATH) {}

void DrivenHelper::start(bool advertise, bool scan) {
  // The id is kept so that handle can tell the open response from the others.
  openId_ = command({{"method", "open"}});
  // The token comes with the open response; configure goes out once it is read.
  pendingConfigure_ = {advertise, scan};
}

void DrivenHelper::configure(bool advertise, bool scan) {
  // Returns from this function on failure, so no command goes out with an empty token.
  ASSERT_FALSE(token_.empty()) << "configure before the radio was opened";
  command({{"method", "configure"}, {"token", token_}, {"advertise", advertise}, {"scan", scan}});
}

std::int64_t DrivenHelper::respond(const std::string& requestId, const std::string& payload) {
  return command({{"method", "respond"}, {"token", token_}, {"requestId", requestId}, {"payload", payload}});
}

std::int64_t DrivenHelper::command(Json command) {
  // Ids count up from 1. After start alone, open has id 1 and configure, sent on reading its
  // response, has id 2.
  auto id = nextId_++;
  command["id"] = id;
  EXPECT_TRUE(process_.write(command.dump() + "\n")) << command.dump();
  return id;
}

void DrivenHelper::pump(std::chrono::milliseconds wait) {
  if (outputEnded_) return;
  auto deadline = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped to 0 because the deadline may have passed. Lines that are already waiting are still
    // handled then, so pump(0ms) drains what has arrived.
    auto line = process_.readLine(std::max(left, 0ms));
    if (!line) {
      // A closed output with nothing buffered reads as the end.
      if (process_.readRemaining(0ms)) outputEnded_ = true;
      return;
    }
    handle(*line);
  }
}

void DrivenHelper::handle(const std::string& line) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and ends up
  // among the odd lines.
  Json object = Json::parse(line, nullptr, false);
  if (!object.is_object()) {
    oddLines_.push_back(line);
    return;
  }
  if (!object.contains("event")) {
    auto id = object.value("id", std::int64_t{0});
    responses_[id] = object;
    if (id == openId_ && object.value("ok", false)) {
      token_ = object.value("result", "");
      // Comes after token_ is set, because configure checks and sends it. The reset below keeps it
      // from being sent twice.
      if (pendingConfigure_) configure(pendingConfigure_->first, pendingConfigure_->second);
      pendingConfigure_.reset();
    }
    return;
  }
  auto event = object.value("event", "");
  // The line is recorded as odd, but the event is still processed below.
  if (object.value("token", "") != token_) oddLines_.push_back(line);
  if (event == "onNearbyState") {
    availability_.push_back(object.value("available", false));
  } else if (event == "onNearbyIdentityRequest") {
    requests_.push_back({object.value("id", ""), object.value("challenge", "")});
    if (answersRequests_) respond(requests_.back().id, proof_);
  } else if (event == "onNearbyIdentity") {
    identities_.push_back(
        {object.value("deviceId", ""), object.value("challenge", ""), object.value("payload", ""), Clock::now()});
  } else if (event == "onNearbyLost") {
    lost_.push_back({object.value("deviceId", ""), Clock::now()});
  } else {
    oddLines_.push_back(line);
  }
}

std::optional<Json> DrivenHelper::response(std::int64_t id) const {
  auto found = responses_.find(id);
  if (found == responses_.end()) return std::nullopt;
  return found->second;
}

std::optional<SeenIdentity> DrivenHelper::identityWithPayload(const std::string& payload) const {
  for (const auto& identity : identities_) {
    if (identity.payload == payload) return identity;
  }
  return std::nullopt;
}

void DrivenHelper::finish() {
  // The end of its input is what tells the helper to stop, so it has to come before the wait.
  process_.closeStdin();
  auto ending = process_.wait();
  ASSERT_TRUE(ending) << "helper " << proof_ << " did not end";
  EXPECT_EQ(ending->status, 0) << "helper " << proof_;
  expectQuietStderr();
}

void DrivenHelper::kill() {
  process_.signal(SIGKILL);
  auto ending = process_.wait();
  ASSERT_TRUE(ending) << "helper " << proof_ << " did not die";
  EXPECT_EQ(ending->signal, SIGKILL);
}

void DrivenHelper::expectQuietStderr() { EXPECT_EQ(process_.readStderr(), "") << "helper " << proof_; }

bool pumpUntil(const std::vector<DrivenHelper*>& helpers, const std::function<bool()>& done,
               std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // The condition is tested before the clock, so a result from the last round of pumps still
  // counts. Helpers are pumped in turn for up to 5 ms each, and `done` runs again every round.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    for (auto* helper : helpers) helper->pump(5ms);
  }
  return true;
}

// Helpers are told apart by proof, so two with the same proof would count as one.
bool knowsAll(const DrivenHelper& observer, const std::vector<DrivenHelper*>& helpers) {
  for (const auto* other : helpers) {
    if (other != &observer && !observer.identityWithPayload(other->proof())) return false;
  }
  return true;
}

}  // namespace nearby::test
