// nearby-parent: the smallest complete parent application of nearby-helper.
//
//   nearby-parent NAME [--proof TEXT] [--helper PATH] [--until-lost | --until-input-ends]
//
// It starts the helper as a child process (PATH, or the nearby-helper next to this program),
// opens a radio that advertises and scans, answers every identity request with its proof (TEXT,
// or NAME), and prints every event line the helper writes, prefixed by NAME. Once the helper has
// reported a peer's identity and this parent's own answer went out, it waits a short grace
// period so the peer can finish too, closes the helper's standard input and ends. With
// --until-lost it first stays, still answering, until the helper has reported every identified
// peer lost again. With --until-input-ends it keeps answering, with no time limit, until its own
// standard input ends (a test script holding it open decides how long the helper runs).
//
// Exit status: 0 when all that happened and the helper ended cleanly; 1 otherwise, after a
// minute without success, or with --until-lost a minute after the latest identity without its
// loss. A real parent would check each proof; this one only prints it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto overallLimit = 60s;
// A peer that has gone is reported lost 45 s after its latest identity.
constexpr auto lostLimit = 60s;
constexpr auto gracePeriod = 2s;
constexpr auto helperExitLimit = 5s;

// The helper as a child process: we write its standard input and read its standard output;
// its standard error is ours (it never writes there).
class HelperProcess {
 public:
  explicit HelperProcess(const std::string& path) {
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    int failed = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    toHelper_ = input[1];
    fromHelper_ = output[0];
    if (failed != 0) throw std::runtime_error("cannot start " + path);
  }

  ~HelperProcess() {
    closeInput();
    if (fromHelper_ >= 0) close(fromHelper_);
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // One command, as one line.
  bool send(const Json& command) {
    std::string line = command.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t written = write(toHelper_, rest.data(), rest.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // The next line, if one arrives before `deadline` (and, given `watched`, before that
  // descriptor reaches its end).
  std::optional<std::string> readLine(Clock::time_point deadline, int watched = -1) {
    for (;;) {
      if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd entries[] = {{fromHelper_, POLLIN, 0}, {watched, POLLIN, 0}};
      // Capped so that a far deadline cannot overflow poll's timeout.
      auto timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
      if (poll(entries, watched >= 0 ? 2 : 1, timeout) <= 0) continue;
      if (watched >= 0 && entries[1].revents != 0) {
        char discarded[256];
        ssize_t count = read(watched, discarded, sizeof discarded);
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) return std::nullopt;
      }
      if ((entries[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      ssize_t count = read(fromHelper_, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(count));
      }
    }
  }

  bool outputEnded() const { return ended_ && buffer_.find('\n') == std::string::npos; }

  // End of input asks the helper to close its radio and exit with status 0.
  void closeInput() {
    if (toHelper_ >= 0) close(toHelper_);
    toHelper_ = -1;
  }

  // The exit status, if the helper exits in time.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  std::string buffer_;
  bool ended_ = false;
  bool exited_ = false;
};

// What this parent wants from its helper, and how far it got.
class Parent {
 public:
  Parent(std::string name, std::string proof, bool untilLost, HelperProcess& helper)
      : name_(std::move(name)), proof_(std::move(proof)), untilLost_(untilLost), helper_(helper) {}

  // Answers until standard input ends, then ends the helper.
  int runUntilInputEnds() {
    command({{"method", "open"}});
    for (;;) {
      auto line = helper_.readLine(Clock::time_point::max(), STDIN_FILENO);
      if (line) {
        if (!handle(*line)) return fail("the helper wrote something that is not a JSON object");
      } else if (helper_.outputEnded()) {
        return fail("the helper ended early");
      } else {
        break;
      }
    }
    helper_.closeInput();
    auto status = helper_.wait(helperExitLimit);
    if (status != 0) return fail("the helper did not exit cleanly");
    return 0;
  }

  int run() {
    command({{"method", "open"}});
    std::optional<Clock::time_point> leaveAt;
    while (!leaveAt || Clock::now() < *leaveAt) {
      auto line = helper_.readLine(leaveAt ? *leaveAt : giveUpAt());
      if (line) {
        if (!handle(*line)) return fail("the helper wrote something that is not a JSON object");
      } else if (helper_.outputEnded()) {
        return fail("the helper ended early");
      } else if (!leaveAt) {
        return fail(learnedPeer_ && untilLost_ ? "no peer lost within a minute of its identity"
                                               : "no peer identity within a minute");
      }
      // Keep answering during the grace period: the peer may still be waiting for our proof.
      if (!leaveAt && finished()) leaveAt = Clock::now() + gracePeriod;
    }
    helper_.closeInput();
    auto status = helper_.wait(helperExitLimit);
    if (status != 0) return fail("the helper did not exit cleanly");
    return 0;
  }

 private:
  bool finished() const { return learnedPeer_ && answered_ && (!untilLost_ || present_.empty()); }

  Clock::time_point giveUpAt() const {
    return learnedPeer_ && untilLost_ ? latestIdentity_ + lostLimit : started_ + overallLimit;
  }

  // One line from the helper: a response (it has "id") or an event (it has "event").
  bool handle(const std::string& line) {
    auto object = Json::parse(line, nullptr, false);
    if (!object.is_object()) return false;
    if (object.contains("event")) {
      std::cout << name_ << ": " << line << std::endl;
      event(object);
    } else if (object.contains("id")) {
      response(object);
    }
    return true;
  }

  void event(const Json& event) {
    auto name = event.value("event", "");
    if (name == "onNearbyIdentityRequest") {
      // The helper never computes proofs: answering its peer's challenge is our job.
      auto id = command({{"method", "respond"},
                         {"token", token_},
                         {"requestId", event.value("id", "")},
                         {"payload", proof_}});
      answers_.insert(id);
    } else if (name == "onNearbyIdentity") {
      learnedPeer_ = true;
      latestIdentity_ = Clock::now();
      present_.insert(event.value("deviceId", ""));
    } else if (name == "onNearbyLost") {
      present_.erase(event.value("deviceId", ""));
    }
  }

  void response(const Json& response) {
    auto id = response.value("id", std::int64_t{0});
    bool ok = response.value("ok", false);
    if (id == openId_ && ok) {
      token_ = response.value("result", "");
      command({{"method", "configure"}, {"token", token_}, {"advertise", true}, {"scan", true}});
    } else if (answers_.contains(id) && ok && response.value("result", false)) {
      answered_ = true;
    }
  }

  // Sends a command with the next id and returns that id.
  std::int64_t command(Json command) {
    auto id = nextId_++;
    if (command["method"] == "open") openId_ = id;
    command["id"] = id;
    helper_.send(command);
    return id;
  }

  int fail(const std::string& why) {
    std::cerr << name_ << ": " << why << std::endl;
    return 1;
  }

  const std::string name_;
  const std::string proof_;
  const bool untilLost_;
  HelperProcess& helper_;
  const Clock::time_point started_ = Clock::now();
  std::int64_t nextId_ = 1;
  std::int64_t openId_ = 0;
  std::string token_;
  std::set<std::int64_t> answers_;
  bool learnedPeer_ = false;
  bool answered_ = false;
  Clock::time_point latestIdentity_;
  // Peers whose identity was reported and that were not reported lost since.
  std::set<std::string> present_;
};

std::string helperNextToThisProgram() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (self.parent_path() / "nearby-helper").string();
}

int usage() {
  std::cerr << "usage: nearby-parent NAME [--proof TEXT] [--helper PATH] [--until-lost | --until-input-ends]"
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A helper that has gone must show up as a failed write, not end this program.
  signal(SIGPIPE, SIG_IGN);

  std::optional<std::string> name;
  std::optional<std::string> proof;
  std::string helperPath = helperNextToThisProgram();
  bool untilLost = false;
  bool untilInputEnds = false;
  for (int index = 1; index < argc; ++index) {
    std::string argument = argv[index];
    if (argument == "--proof" && index + 1 < argc) {
      proof = argv[++index];
    } else if (argument == "--helper" && index + 1 < argc) {
      helperPath = argv[++index];
    } else if (argument == "--until-lost") {
      untilLost = true;
    } else if (argument == "--until-input-ends") {
      untilInputEnds = true;
    } else if (!name && !argument.starts_with("--")) {
      name = argument;
    } else {
      return usage();
    }
  }
  if (!name || (untilLost && untilInputEnds)) return usage();

  try {
    HelperProcess helper(helperPath);
    Parent parent(*name, proof.value_or(*name), untilLost, helper);
    return untilInputEnds ? parent.runUntilInputEnds() : parent.run();
  } catch (const std::exception& error) {
    std::cerr << *name << ": " << error.what() << std::endl;
    return 1;
  }
}
