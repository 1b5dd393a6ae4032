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
// 1 otherwise, 2 for bad usage. What the helpers write to standard error is written to this
// program's. Written on the C++ client (clients/cpp), as a parent would be.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nearby/client.hpp>
#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using nearby::Answer;
using nearby::NearbyClient;
using namespace std::chrono_literals;

// After the responder's answer went out, how long the receiver may take to report it.
constexpr auto answeredLimit = 6s;
// A round in which nobody is asked anything is given up after this.
constexpr auto roundLimit = 60s;
constexpr auto settleTime = 3s;
constexpr std::size_t proofBytes = 2048;
constexpr auto helperExitLimit = 10s;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One helper as a child process on its own adapter.
NearbyClient::Options helperOn(const std::string& path, const std::string& adapter) {
  return {.helperPath = path, .environment = {{"NEARBY_BLUETOOTH_ADAPTER", adapter}}};
}

// A proof of exactly 2048 ASCII bytes, different in every round and at every position, so a
// response put together in the wrong order cannot pass for the right one.
std::string proofForRound(int round) {
  std::string proof = "round-" + std::to_string(round) + ":";
  for (std::size_t index = proof.size(); index < proofBytes; ++index) {
    proof.push_back(static_cast<char>('a' + (index * 7 + static_cast<std::size_t>(round)) % 26));
  }
  return proof;
}

// An answer the responder's helper took.
struct Sent {
  std::string proof;
  Clock::time_point at;
};

enum class Outcome { identity, failed, unanswered };

class Rounds {
 public:
  Rounds(NearbyClient& receiver, NearbyClient& responder, int rounds)
      : receiver_(receiver), responder_(responder), rounds_(rounds) {
    receiver_.onEvent([this](const nearby::Event& event) {
      trace("receiver", Json::parse(event.line));
      fromReceiver(event);
    });
    responder_.onEvent([this](const nearby::Event& event) {
      trace("responder", Json::parse(event.line));
      fromResponder(event);
    });
  }

  int run() {
    open(responder_, true, false);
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
      command(
          receiver_, [this](auto done) { return receiver_.closeAsync(std::move(done)); },
          [](const Answer&) { return Json(nullptr); });
      for (auto until = Clock::now() + settleTime; Clock::now() < until;) pump(50ms);
    }
    answers_.clear();
    identity_.reset();
    receiverToken_.clear();
    open(receiver_, false, true, [this](const std::string& token) { receiverToken_ = token; });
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

  // Opens a radio on `helper` and, once it is open, configures its roles; `opened` is told the
  // radio's token first.
  void open(NearbyClient& helper, bool advertise, bool scan, std::function<void(const std::string&)> opened = {}) {
    command(
        helper, [&helper](auto done) { return helper.openAsync(std::move(done)); },
        [](const Answer& answer) { return Json(answer.token); },
        [this, &helper, advertise, scan, opened = std::move(opened)](const Answer& answer) {
          if (answer.kind != Answer::Kind::done) return;
          if (opened) opened(answer.token);
          command(
              helper,
              [&helper, advertise, scan](auto done) { return helper.configureAsync(advertise, scan, std::move(done)); },
              [](const Answer&) { return Json(true); });
        });
  }

  // Queues a command through `queue` (one of the client's asynchronous forms). Its answer is
  // traced as the helper wrote it (`result` gives the line's "result"), then handed to `then`.
  void command(NearbyClient& helper, const std::function<std::int64_t(NearbyClient::AnswerHandler)>& queue,
               std::function<Json(const Answer&)> result, std::function<void(const Answer&)> then = {}) {
    const char* who = &helper == &receiver_ ? "receiver" : "responder";
    auto id = std::make_shared<std::int64_t>(0);
    *id = queue([this, who, id, result = std::move(result), then = std::move(then)](const Answer& answer) {
      // A helper that ended is reported by pump().
      if (answer.kind == Answer::Kind::helperEnded) return;
      trace(who, answer.kind == Answer::Kind::invalidToken
                     ? Json{{"id", *id}, {"ok", false}, {"error", "invalid-token"}}
                     : Json{{"id", *id}, {"ok", true}, {"result", result(answer)}});
      if (then) then(answer);
    });
  }

  // Every event and answer, stamped, with long texts cut, for reading a round afterwards.
  void trace(const char* who, Json line) {
    for (auto& [key, value] : line.items()) {
      if (value.is_string() && value.get<std::string>().size() > 40)
        value = value.get<std::string>().substr(0, 40) + "...";
    }
    std::cout << "  " << seconds(Clock::now() - begun_) << " " << who << ": " << line.dump() << std::endl;
  }

  void report(const std::string& what, Clock::time_point started, const std::string& more) {
    std::cout << "round " << round_ << ": " << what << " (" << seconds(Clock::now() - started) << " s)" << more
              << std::endl;
  }

  // Handles everything both helpers write within `wait`, and writes the commands queued.
  void pump(std::chrono::milliseconds wait) {
    std::vector<pollfd> entries;
    for (auto* helper : {&receiver_, &responder_}) {
      for (const auto& descriptor : helper->descriptors()) {
        entries.push_back(
            {descriptor.fd, static_cast<short>((descriptor.read ? POLLIN : 0) | (descriptor.write ? POLLOUT : 0)), 0});
      }
    }
    if (::poll(entries.data(), entries.size(), static_cast<int>(wait.count())) <= 0) return;
    for (auto* helper : {&receiver_, &responder_}) {
      if (!helper->step()) throw std::runtime_error("a helper ended early");
    }
  }

  void fromReceiver(const nearby::Event& event) {
    // Events of the radio that was closed for this round carry the old token.
    auto identity = std::get_if<nearby::IdentityEvent>(&event.details);
    if (!identity || event.token != receiverToken_) return;
    if (!identity_) {
      identity_.emplace(identity->challenge, identity->payload);
      identityAt_ = Clock::now();
    }
  }

  void fromResponder(const nearby::Event& event) {
    auto request = std::get_if<nearby::IdentityRequestEvent>(&event.details);
    if (!request) return;
    auto proof = proofForRound(round_);
    command(
        responder_, [&](auto done) { return responder_.respondAsync(request->id, proof, std::move(done)); },
        [](const Answer& answer) { return Json(answer.accepted); },
        [this, challenge = request->challenge, proof](const Answer& answer) {
          // Only an answer the helper took counts as sent.
          if (answer.kind == Answer::Kind::done && answer.accepted) answers_[challenge] = {proof, Clock::now()};
        });
  }

  int summary() {
    std::sort(delays_.begin(), delays_.end());
    auto at = [this](double fraction) {
      return delays_.empty() ? 0.0
                             : delays_[static_cast<std::size_t>(fraction * static_cast<double>(delays_.size() - 1))];
    };
    std::cout << "summary: rounds " << rounds_ << ", identities " << counts_[Outcome::identity] << ", failed "
              << counts_[Outcome::failed] << ", unanswered " << counts_[Outcome::unanswered]
              << "; answer to identity: median " << at(0.5) << " s, max " << at(1.0) << " s" << std::endl;
    // A round without any exchange says nothing about long responses (discovery or connection
    // was slow), so it only counts against the test when too many rounds had none.
    const bool enoughExchanges = counts_[Outcome::identity] * 4 >= rounds_ * 3;
    return counts_[Outcome::failed] == 0 && enoughExchanges ? 0 : 1;
  }

  NearbyClient& receiver_;
  NearbyClient& responder_;
  const int rounds_;
  const Clock::time_point begun_ = Clock::now();
  int round_ = 0;
  std::string receiverToken_;
  // This round's answers the responder's helper took, by challenge.
  std::map<std::string, Sent> answers_;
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

// Ends the helper's input: it closes its radio and exits 0.
bool finish(NearbyClient& helper) {
  helper.endInput();
  auto exit = helper.waitForExit(helperExitLimit);
  return exit && exit->normal();
}

}  // namespace

int main(int argc, char** argv) {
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
  std::optional<NearbyClient> responder;
  std::optional<NearbyClient> receiver;
  int status = 1;
  try {
    responder.emplace(helperOn(helperPath, responderAdapter));
    receiver.emplace(helperOn(helperPath, receiverAdapter));
    status = Rounds(*receiver, *responder, rounds).run();
    bool clean = finish(*receiver);
    clean = finish(*responder) && clean;
    if (!clean) {
      std::cerr << "a helper did not exit cleanly" << std::endl;
      status = 1;
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    status = 1;
  }
  // What the helpers wrote to standard error, which a test requires to be nothing.
  for (auto* helper : {&receiver, &responder}) {
    if (*helper) std::cerr << (*helper)->helperErrors();
  }
  return status;
}
