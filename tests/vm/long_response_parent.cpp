// nearby-long-response-parent: drives two helpers through many identity exchanges whose
// responses span several notifications, and counts how many arrive.
//
//   nearby-long-response-parent --helper PATH --rounds N [--receiver ADAPTER] [--responder ADAPTER]
//
// The responder helper only advertises and answers every challenge with a 2048-byte proof of
// its own for that round. The receiver helper only scans. Each round the receiver's radio is
// opened afresh (new device records, so the next exchange starts at once), and the round ends
// when the receiver reports the responder's identity with exactly the challenge the responder
// answered and exactly its proof, or when an answered challenge brings no identity within a few
// seconds (the exchange failed), or after a limit without any answer.
//
// Prints one line per round and a summary: identities, failed exchanges, rounds without an
// answer, and the time from the responder's answer to the receiver's identity. Exit status 0
// when every exchange ended with the right identity and at least three rounds in four had one,
// 1 otherwise, 2 for bad usage.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/posix_fd.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// After the responder's answer went out, how long the receiver may take to report it.
constexpr auto answeredLimit = 6s;
// A round in which nobody is asked anything is given up after this.
constexpr auto roundLimit = 60s;
constexpr auto settleTime = 3s;
constexpr std::size_t proofBytes = 2048;

// The id of a command's response; events carry text ids of their own, or none.
std::int64_t responseId(const Json& line) {
  auto id = line.find("id");
  return id != line.end() && id->is_number_integer() && !line.contains("event") ? id->get<std::int64_t>() : -1;
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One helper as a child process with its own adapter; its standard error is ours.
class Helper {
 public:
  Helper(const std::string& path, const std::string& adapter) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
      if (std::strncmp(*entry, "NEARBY_BLUETOOTH_ADAPTER=", 25) != 0) environment.emplace_back(*entry);
    }
    environment.push_back("NEARBY_BLUETOOTH_ADAPTER=" + adapter);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int input[2];
    int output[2];
    if (nearby::test::closeOnExecPipe(input) != 0 || nearby::test::closeOnExecPipe(output) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    int failed = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    toHelper_ = input[1];
    fromHelper_ = output[0];
    if (failed != 0) throw std::runtime_error("cannot start " + path);
  }

  ~Helper() {
    if (toHelper_ >= 0) close(toHelper_);
    close(fromHelper_);
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::int64_t send(Json command) {
    auto id = nextId_++;
    command["id"] = id;
    std::string line = command.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t written = write(toHelper_, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) throw std::runtime_error("the helper stopped reading");
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return id;
  }

  int fd() const { return fromHelper_; }

  // Reads what is there; false once the helper's output has ended.
  bool readSome() {
    char chunk[8192];
    ssize_t count = read(fromHelper_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) return true;
    if (count <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return true;
  }

  std::optional<Json> nextLine() {
    auto newline = buffer_.find('\n');
    if (newline == std::string::npos) return std::nullopt;
    auto object = Json::parse(buffer_.substr(0, newline), nullptr, false);
    buffer_.erase(0, newline + 1);
    if (!object.is_object()) throw std::runtime_error("the helper wrote a line that is not a JSON object");
    return object;
  }

  // End of input: the helper closes its radio and exits 0.
  int finish() {
    close(toHelper_);
    toHelper_ = -1;
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  std::int64_t nextId_ = 1;
  std::string buffer_;
  bool exited_ = false;
};

// A proof of exactly 2048 ASCII bytes, different in every round and at every position, so a
// response put together in the wrong order cannot pass for the right one.
std::string proofForRound(int round) {
  std::string proof = "round-" + std::to_string(round) + ":";
  for (std::size_t index = proof.size(); index < proofBytes; ++index) {
    proof.push_back(static_cast<char>('a' + (index * 7 + static_cast<std::size_t>(round)) % 26));
  }
  return proof;
}

struct Answer {
  std::string proof;
  Clock::time_point at;
};

enum class Outcome { identity, failed, unanswered };

class Rounds {
 public:
  Rounds(Helper& receiver, Helper& responder, int rounds)
      : receiver_(receiver), responder_(responder), rounds_(rounds) {}

  int run() {
    responderOpenId_ = responder_.send({{"method", "open"}});
    for (round_ = 1; round_ <= rounds_; ++round_) {
      auto outcome = playRound();
      ++counts_[outcome];
    }
    return summary();
  }

 private:
  Outcome playRound() {
    // Re-opened at once after an identity, the receiver often got its next exchange only 20 to
    // 30 s later (its previous link to the responder was still going down); closed for a moment
    // first, it gets it within seconds.
    if (round_ > 1) {
      receiver_.send({{"method", "close"}, {"token", receiverToken_}});
      for (auto until = Clock::now() + settleTime; Clock::now() < until;) pump(50ms);
    }
    answers_.clear();
    identity_.reset();
    receiverToken_.clear();
    receiverOpenId_ = receiver_.send({{"method", "open"}});
    const auto started = Clock::now();
    for (;;) {
      pump(50ms);
      const auto now = Clock::now();
      if (identity_) {
        const auto& [challenge, payload] = *identity_;
        auto answer = answers_.find(challenge);
        bool right = answer != answers_.end() && answer->second.proof == payload;
        if (right) delays_.push_back(seconds(identityAt_ - answer->second.at));
        report(right ? "identity" : "wrong identity", started,
               right ? " in " + std::to_string(seconds(identityAt_ - answer->second.at)) + " s after the answer" : "");
        return right ? Outcome::identity : Outcome::failed;
      }
      for (const auto& [challenge, answer] : answers_) {
        if (now - answer.at > answeredLimit) {
          report("failed: answered, no identity", started, "");
          return Outcome::failed;
        }
      }
      if (now - started > roundLimit) {
        report("no answer", started, "");
        return Outcome::unanswered;
      }
    }
  }

  // Every event and response, stamped, with long texts cut, for reading a round afterwards.
  void trace(const char* who, Json line) {
    for (auto& [key, value] : line.items()) {
      if (value.is_string() && value.get<std::string>().size() > 40) value = value.get<std::string>().substr(0, 40) + "...";
    }
    std::cout << "  " << seconds(Clock::now() - begun_) << " " << who << ": " << line.dump() << std::endl;
  }

  void report(const std::string& what, Clock::time_point started, const std::string& more) {
    std::cout << "round " << round_ << ": " << what << " (" << seconds(Clock::now() - started) << " s)" << more
              << std::endl;
  }

  // Handles every line that arrives within `wait`.
  void pump(std::chrono::milliseconds wait) {
    pollfd entries[] = {{receiver_.fd(), POLLIN, 0}, {responder_.fd(), POLLIN, 0}};
    if (poll(entries, 2, static_cast<int>(wait.count())) <= 0) return;
    for (auto& entry : entries) {
      if (!(entry.revents & (POLLIN | POLLHUP))) continue;
      Helper& helper = entry.fd == receiver_.fd() ? receiver_ : responder_;
      if (!helper.readSome()) throw std::runtime_error("a helper ended early");
      while (auto line = helper.nextLine()) {
        trace(&helper == &receiver_ ? "receiver" : "responder", *line);
        if (&helper == &receiver_) {
          fromReceiver(*line);
        } else {
          fromResponder(*line);
        }
      }
    }
  }

  void fromReceiver(const Json& line) {
    if (responseId(line) == receiverOpenId_ && line.contains("result")) {
      receiverToken_ = line.value("result", "");
      receiver_.send({{"method", "configure"}, {"token", receiverToken_}, {"advertise", false}, {"scan", true}});
      return;
    }
    // Events of the radio that was closed for this round carry the old token.
    if (line.value("event", "") != "onNearbyIdentity" || line.value("token", "") != receiverToken_) return;
    if (!identity_) {
      identity_.emplace(line.value("challenge", ""), line.value("payload", ""));
      identityAt_ = Clock::now();
    }
  }

  void fromResponder(const Json& line) {
    if (responseId(line) == responderOpenId_ && line.contains("result")) {
      responderToken_ = line.value("result", "");
      responder_.send({{"method", "configure"}, {"token", responderToken_}, {"advertise", true}, {"scan", false}});
      return;
    }
    if (auto pending = pendingAnswers_.find(responseId(line)); pending != pendingAnswers_.end()) {
      // Only an answer the helper took counts as sent.
      if (line.value("ok", false) && line.value("result", false)) {
        answers_[pending->second.first] = {pending->second.second, Clock::now()};
      }
      pendingAnswers_.erase(pending);
      return;
    }
    if (line.value("event", "") != "onNearbyIdentityRequest") return;
    auto proof = proofForRound(round_);
    auto id = responder_.send({{"method", "respond"},
                               {"token", responderToken_},
                               {"requestId", line.value("id", "")},
                               {"payload", proof}});
    pendingAnswers_[id] = {line.value("challenge", ""), proof};
  }

  int summary() {
    std::sort(delays_.begin(), delays_.end());
    auto at = [this](double fraction) {
      return delays_.empty() ? 0.0 : delays_[static_cast<std::size_t>(fraction * static_cast<double>(delays_.size() - 1))];
    };
    std::cout << "summary: rounds " << rounds_ << ", identities " << counts_[Outcome::identity] << ", failed "
              << counts_[Outcome::failed] << ", unanswered " << counts_[Outcome::unanswered]
              << "; answer to identity: median " << at(0.5) << " s, max " << at(1.0) << " s" << std::endl;
    // A round without any exchange says nothing about long responses (discovery or connection
    // was slow), so it only counts against the test when too many rounds had none.
    const bool enoughExchanges = counts_[Outcome::identity] * 4 >= rounds_ * 3;
    return counts_[Outcome::failed] == 0 && enoughExchanges ? 0 : 1;
  }

  Helper& receiver_;
  Helper& responder_;
  const int rounds_;
  const Clock::time_point begun_ = Clock::now();
  int round_ = 0;
  std::int64_t receiverOpenId_ = 0;
  std::int64_t responderOpenId_ = 0;
  std::string receiverToken_;
  std::string responderToken_;
  // Respond commands waiting for their response: challenge and proof.
  std::map<std::int64_t, std::pair<std::string, std::string>> pendingAnswers_;
  // This round's answers the responder's helper took, by challenge.
  std::map<std::string, Answer> answers_;
  std::optional<std::pair<std::string, std::string>> identity_;
  Clock::time_point identityAt_;
  std::vector<double> delays_;
  std::map<Outcome, int> counts_;
};

int usage() {
  std::cerr << "usage: nearby-long-response-parent --helper PATH --rounds N [--receiver ADAPTER] [--responder ADAPTER]"
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string helperPath;
  std::string receiverAdapter = "hci0";
  std::string responderAdapter = "hci1";
  int rounds = 0;
  for (int index = 1; index + 1 < argc; index += 2) {
    std::string option = argv[index];
    std::string value = argv[index + 1];
    if (option == "--helper") {
      helperPath = value;
    } else if (option == "--rounds") {
      rounds = std::atoi(value.c_str());
    } else if (option == "--receiver") {
      receiverAdapter = value;
    } else if (option == "--responder") {
      responderAdapter = value;
    } else {
      return usage();
    }
  }
  if (helperPath.empty() || rounds <= 0 || argc % 2 == 0) return usage();
  try {
    Helper responder(helperPath, responderAdapter);
    Helper receiver(helperPath, receiverAdapter);
    int status = Rounds(receiver, responder, rounds).run();
    bool clean = receiver.finish() == 0;
    clean = responder.finish() == 0 && clean;
    if (!clean) std::cerr << "a helper did not exit cleanly" << std::endl;
    return clean ? status : 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
}
