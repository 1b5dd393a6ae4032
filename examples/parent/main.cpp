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
// loss. A real parent would check each proof; this one only prints it. What the helper writes
// to standard error (only why it failed) is written to this program's.
//
// It is written on the C++ client (clients/cpp, <nearby/client.hpp>), the recommended way to
// talk to the helper from C++.

#include <poll.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nearby/client.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto overallLimit = 60s;
// A peer that has gone is reported lost 45 s after its latest identity.
constexpr auto lostLimit = 60s;
constexpr auto gracePeriod = 2s;
constexpr auto helperExitLimit = 5s;

// What this parent wants from its helper, and how far it got.
class Parent {
 public:
  Parent(std::string name, std::string proof, bool untilLost, nearby::NearbyClient& helper)
      : name_(std::move(name)), proof_(std::move(proof)), untilLost_(untilLost), helper_(helper) {
    helper_.onEvent([this](const nearby::Event& event) { handle(event); });
  }

  // Answers until this program's own standard input ends, then ends the helper.
  int runUntilInputEnds() {
    helper_.open();
    helper_.configure(true, true);
    while (!inputEnded()) {
      if (!helper_.poll(200ms)) return fail("the helper ended early: " + helper_.exit()->describe());
    }
    return endHelper();
  }

  int run() {
    helper_.open();
    helper_.configure(true, true);
    std::optional<Clock::time_point> leaveAt;
    while (!leaveAt || Clock::now() < *leaveAt) {
      auto until = leaveAt ? *leaveAt : giveUpAt();
      if (Clock::now() >= until) {
        return fail(learnedPeer_ && untilLost_ ? "no peer lost within a minute of its identity"
                                               : "no peer identity within a minute");
      }
      if (!helper_.poll(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()) + 1ms)) {
        return fail("the helper ended early: " + helper_.exit()->describe());
      }
      // Keep answering during the grace period: the peer may still be waiting for our proof.
      if (!leaveAt && finished()) leaveAt = Clock::now() + gracePeriod;
    }
    return endHelper();
  }

 private:
  int endHelper() {
    helper_.endInput();
    auto exit = helper_.waitForExit(helperExitLimit);
    if (!exit || !exit->normal()) return fail("the helper did not exit cleanly");
    return 0;
  }

  // Whatever arrives on standard input is read and dropped; only its end matters.
  static bool inputEnded() {
    pollfd entry{STDIN_FILENO, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char discarded[256];
    ssize_t count = ::read(STDIN_FILENO, discarded, sizeof discarded);
    return count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN);
  }

  bool finished() const { return learnedPeer_ && answered_ && (!untilLost_ || present_.empty()); }

  Clock::time_point giveUpAt() const {
    return learnedPeer_ && untilLost_ ? latestIdentity_ + lostLimit : started_ + overallLimit;
  }

  void handle(const nearby::Event& event) {
    std::cout << name_ << ": " << event.line << std::endl;
    if (auto request = std::get_if<nearby::IdentityRequestEvent>(&event.details)) {
      // The helper never computes proofs: answering its peer's challenge is our job. Inside a
      // handler only the asynchronous form may be used.
      helper_.respondAsync(request->id, proof_, [this](const nearby::Answer& answer) {
        if (answer.kind == nearby::Answer::Kind::done && answer.accepted) answered_ = true;
      });
    } else if (auto identity = std::get_if<nearby::IdentityEvent>(&event.details)) {
      learnedPeer_ = true;
      latestIdentity_ = Clock::now();
      present_.insert(identity->deviceId);
    } else if (auto lost = std::get_if<nearby::LostEvent>(&event.details)) {
      present_.erase(lost->deviceId);
    }
  }

  int fail(const std::string& why) {
    std::cerr << name_ << ": " << why << std::endl;
    return 1;
  }

  const std::string name_;
  const std::string proof_;
  const bool untilLost_;
  nearby::NearbyClient& helper_;
  const Clock::time_point started_ = Clock::now();
  bool learnedPeer_ = false;
  bool answered_ = false;
  Clock::time_point latestIdentity_;
  // Peers whose identity was reported and that were not reported lost since.
  std::set<std::string> present_;
};

// This program's own file, wherever it was started from; empty when the system will not say.
std::filesystem::path thisProgram(const char* invokedAs) {
  std::error_code error;
#if defined(__linux__)
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self;
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) == 0) {
    auto self = std::filesystem::canonical(path.c_str(), error);
    if (!error) return self;
  }
#endif
  // Started by a path (not a bare name looked up on PATH): that path leads to it.
  const std::string invoked = invokedAs ? invokedAs : "";
  if (invoked.find('/') == std::string::npos) return {};
  auto resolved = std::filesystem::canonical(invoked, error);
  return error ? std::filesystem::path() : resolved;
}

std::string helperNextToThisProgram(const char* invokedAs) {
  return (thisProgram(invokedAs).parent_path() / "nearby-helper").string();
}

int usage() {
  std::cerr << "usage: nearby-parent NAME [--proof TEXT] [--helper PATH] [--until-lost | --until-input-ends]"
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> name;
  std::optional<std::string> proof;
  std::string helperPath = helperNextToThisProgram(argc > 0 ? argv[0] : nullptr);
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
    nearby::NearbyClient::Options options;
    options.helperPath = helperPath;
    nearby::NearbyClient helper(options);
    Parent parent(*name, proof.value_or(*name), untilLost, helper);
    int status = untilInputEnds ? parent.runUntilInputEnds() : parent.run();
    // Passed on, so that this program's standard error holds what went wrong on either side.
    std::cerr << helper.helperErrors();
    return status;
  } catch (const std::exception& error) {
    std::cerr << *name << ": " << error.what() << std::endl;
    return 1;
  }
}
