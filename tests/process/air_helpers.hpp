#pragma once

// Helpers on a shared simulated air, each driven by the test the way a parent drives it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/subprocess.hpp"

namespace nearby::test {

using Clock = std::chrono::steady_clock;

// A fresh air directory, removed with everything in it at the end; helpers started while it
// exists find each other there.
class AirDirectory {
 public:
  AirDirectory();
  ~AirDirectory();
  AirDirectory(const AirDirectory&) = delete;
  AirDirectory& operator=(const AirDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The helpers' socket files now in the directory.
  std::vector<std::filesystem::path> sockets() const;

 private:
  std::filesystem::path path_;
};

// Makes every helper started from now on use the air at `directory`.
void useAir(const std::filesystem::path& directory);

struct SeenIdentity {
  std::string deviceId;
  std::string challenge;
  std::string payload;
  Clock::time_point at;
};
struct SeenLoss {
  std::string deviceId;
  Clock::time_point at;
};
struct SeenRequest {
  std::string id;
  std::string challenge;
};

// One nearby-helper child with a parent's bookkeeping: it opens a radio, answers identity
// requests with its proof (unless told not to) and records every line it reads.
class DrivenHelper {
 public:
  explicit DrivenHelper(std::string proof, bool answersRequests = true);

  const std::string& proof() const { return proof_; }
  Subprocess& process() { return process_; }

  // "open", then "configure"; the answers are read by later pumps.
  void start(bool advertise, bool scan);
  void configure(bool advertise, bool scan);
  // Sends "respond" for a request and returns the command's id.
  std::int64_t respond(const std::string& requestId, const std::string& payload);

  // Reads every line that arrives within `wait`, acting on each.
  void pump(std::chrono::milliseconds wait);

  const std::vector<SeenIdentity>& identities() const { return identities_; }
  const std::vector<SeenRequest>& requests() const { return requests_; }
  const std::vector<SeenLoss>& lost() const { return lost_; }
  // Every "available" reported, in order.
  const std::vector<bool>& availability() const { return availability_; }
  // The response to the command with this id, once read.
  std::optional<Json> response(std::int64_t id) const;
  bool outputEnded() const { return outputEnded_; }
  // Lines that were not JSON objects, or events of a kind the helper never writes.
  const std::vector<std::string>& oddLines() const { return oddLines_; }

  std::optional<SeenIdentity> identityWithPayload(const std::string& payload) const;

  // Ends the helper as a parent does, by closing its input; expects status 0.
  void finish();
  // SIGKILL, and waits for it to be gone.
  void kill();
  // Nothing was written to standard error; call once the process has ended.
  void expectQuietStderr();

 private:
  std::int64_t command(Json command);
  void handle(const std::string& line);

  std::string proof_;
  bool answersRequests_;
  Subprocess process_;
  std::string token_;
  std::int64_t nextId_ = 1;
  std::int64_t openId_ = 0;
  std::optional<std::pair<bool, bool>> pendingConfigure_;
  std::map<std::int64_t, Json> responses_;
  std::vector<SeenIdentity> identities_;
  std::vector<SeenRequest> requests_;
  std::vector<SeenLoss> lost_;
  std::vector<bool> availability_;
  std::vector<std::string> oddLines_;
  bool outputEnded_ = false;
};

// Pumps all helpers until `done` holds or `limit` passes; returns whether it held.
bool pumpUntil(const std::vector<DrivenHelper*>& helpers, const std::function<bool()>& done,
               std::chrono::milliseconds limit);

// True when `observer` has reported the identity of every other helper (by proof).
bool knowsAll(const DrivenHelper& observer, const std::vector<DrivenHelper*>& helpers);

}  // namespace nearby::test
