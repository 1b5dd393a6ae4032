// A room of helpers on the in-process simulated air, on virtual time: every radio advertises and
// scans, every parent answers each challenge at once. Prints, per room size, when every ordered
// pair had reported the other's identity, the median and the slowest pair, and what became of
// each connection attempt; with --trace, the pairs that waited longest and why.
//
//   room_trace [--seed S] [--limit SECONDS] [--trace] [N ...]   (default N: 4 8 16 20 24 32 48 64)

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/simulated/simulated_air.hpp"
#include "common/json.hpp"
#include "common/seeded_random.hpp"
#include "loop/manual_loop.hpp"
#include "radio/nearby_apple_radio.hpp"

namespace nearby {
namespace {

// Simulates a room of radios in one process on virtual time and records the fate of each
// connection attempt. Room builds a host and a radio per station, and run starts them all and
// advances the loop in steps of this many seconds until all pairs are identified or the limit
// passes. Meanwhile the radios' events fill in who identified whom, and the air's observer
// callbacks open attempts and settle them. Both work on the same attempt table, which report then
// summarises along with the times.
constexpr double step = 0.05;
constexpr std::uint8_t attSuccess = 0;

// An attempt starts as pending and leaves that state at most once. The order here is also the
// order in which report prints the counts.
enum class Outcome { pending, identified, refusedFull, refusedOther, failed, deadline, closedEarly };

const char* name(Outcome outcome) {
  switch (outcome) {
    case Outcome::pending: return "pending";
    case Outcome::identified: return "identified";
    case Outcome::refusedFull: return "refused by a full server";
    case Outcome::refusedOther: return "refused (rate limit or other)";
    case Outcome::failed: return "connection failed";
    case Outcome::deadline: return "exchange deadline";
    case Outcome::closedEarly: return "closed before an answer";
  }
  return "?";
}

struct Station {
  std::size_t index = 0;
  // Belongs to the room's air, which outlives the station.
  sim::SimulatedHost* host = nullptr;
  std::unique_ptr<NearbyAppleRadio> radio;
  // When this station first learnt each other station's identity.
  std::map<std::size_t, double> identified;
  double atLinkLimit = 0;  // seconds spent holding 8 links
};

// One connection attempt, with both ends given as station numbers and the start in loop time, not
// relative to the start of the run.
struct Attempt {
  std::size_t central = 0;
  std::size_t peripheral = 0;
  double startedAt = 0;
  Outcome outcome = Outcome::pending;
};

class Room final : public sim::AirObserver {
 public:
  // Works in two passes, so that all hosts exist on the air before the first radio is built. The
  // room becomes the air's observer before either pass.
  Room(std::size_t count, std::uint64_t seed) : air_(loop_, seed), random_(seededRandom(seed + 1)) {
    air_.setObserver(this);
    for (std::size_t n = 0; n < count; ++n) {
      // Stations live on the heap because the radio callbacks and posted answers keep pointers to
      // them, which must survive the vector's growth.
      auto& station = *stations_.emplace_back(std::make_unique<Station>());
      station.index = n;
      std::string name = "h";
      name += std::to_string(n);
      station.host = &air_.addHost(std::move(name));
      byAddress_[station.host->address()] = n;
    }
    for (auto& station : stations_) {
      Station* self = station.get();
      station->radio = std::make_unique<NearbyAppleRadio>(
          Uuid::random(random_), true,
          [this, self](const std::string& event, JsonObject fields) { received(*self, event, fields); },
          RadioContext{loop_, *self->host, random_});
    }
  }
  ~Room() override {
    // Closing the radios may still queue work or trigger observer calls. Both need the stations
    // and the attempt table, so the loop is drained and the observer removed while the members are
    // still alive.
    for (auto& station : stations_) station->radio->close();
    loop_.runPending();
    air_.setObserver(nullptr);
  }

  // Runs until every pair is identified or `limit` seconds pass; the time it took, if it did.
  std::optional<double> run(double limit) {
    start_ = loop_.uptime();
    // All radios start at the same virtual moment, which is the origin of the reported times.
    for (auto& station : stations_) station->radio->configure(true, true);
    const std::size_t pairs = stations_.size() * (stations_.size() - 1);
    while (loop_.uptime() - start_ < limit) {
      loop_.advance(step);
      for (auto& station : stations_) {
        // Sampled once per step: a station seen with 8 links is credited with the whole step, and
        // a shorter spell between two samples goes unseen.
        if (station->radio->linkCount() >= 8) station->atLinkLimit += step;
      }
      // Checked only between steps, so the returned time can be up to one step later than the last
      // identification.
      if (identifiedPairs() == pairs) return loop_.uptime() - start_;
    }
    return std::nullopt;
  }

  std::size_t identifiedPairs() const {
    std::size_t total = 0;
    for (const auto& station : stations_) total += station->identified.size();
    return total;
  }

  void report(bool trace, std::optional<double> all) const {
    std::vector<double> times;
    for (const auto& station : stations_) {
      for (const auto& [peer, at] : station->identified) times.push_back(at - start_);
    }
    std::sort(times.begin(), times.end());
    const std::size_t pairs = stations_.size() * (stations_.size() - 1);
    // Upper median over the identified pairs only; missing pairs do not pull it up.
    double median = times.empty() ? 0 : times[times.size() / 2];
    double slowest = times.empty() ? 0 : times.back();
    char allText[32];
    if (all) {
      std::snprintf(allText, sizeof allText, "%.2f s", *all);
    } else {
      std::snprintf(allText, sizeof allText, "not reached");
    }
    std::printf("N=%-3zu all pairs: %-11s median %.2f s  slowest identified %.2f s  (%zu of %zu pairs)\n",
                stations_.size(), allText, median, slowest, times.size(), pairs);
    std::map<Outcome, std::size_t> outcomes;
    // An outcome that never occurred gets no entry and is left out of the printed line.
    for (const auto& [id, attempt] : attempts_) ++outcomes[attempt.outcome];
    std::printf("  attempts %zu:", attempts_.size());
    for (const auto& [outcome, count] : outcomes) std::printf("  %s %zu;", name(outcome), count);
    double limitTime = 0;
    for (const auto& station : stations_) limitTime += station->atLinkLimit;
    // The mean is over all stations, including those that never reached 8 links.
    std::printf("\n  mean time a central held 8 links: %.1f s\n", limitTime / static_cast<double>(stations_.size()));
    if (!trace) return;

    // The slowest pairs, with the outcome of each of their attempts in order.
    struct Pair {
      double at;
      std::size_t central, peripheral;
    };
    std::vector<Pair> slow;
    for (const auto& station : stations_) {
      for (std::size_t peer = 0; peer < stations_.size(); ++peer) {
        if (peer == station->index) continue;
        auto found = station->identified.find(peer);
        // A pair never identified gets 1e9, which sorts it ahead of the real times; the 1e8 test
        // below picks it out again.
        double at = found == station->identified.end() ? 1e9 : found->second - start_;
        slow.push_back({at, station->index, peer});
      }
    }
    std::sort(slow.begin(), slow.end(), [](const Pair& a, const Pair& b) { return a.at > b.at; });
    for (std::size_t n = 0; n < std::min<std::size_t>(12, slow.size()); ++n) {
      const auto& pair = slow[n];
      if (pair.at > 1e8) {
        std::printf("  h%zu -> h%zu never identified:", pair.central, pair.peripheral);
      } else {
        std::printf("  h%zu -> h%zu identified at %.2f s:", pair.central, pair.peripheral, pair.at);
      }
      // The map is ordered by connection id, so a pair's attempts are listed by rising id. Several
      // may appear, such as two refusals before the one that succeeded.
      for (const auto& [id, attempt] : attempts_) {
        if (attempt.central != pair.central || attempt.peripheral != pair.peripheral) continue;
        std::printf(" [%.2f %s]", attempt.startedAt - start_, name(attempt.outcome));
      }
      std::printf("\n");
    }
    // Who keeps losing: refusals by full servers, per central and per server.
    std::map<std::size_t, std::size_t> byCentral, byServer;
    // Counts each refusal twice, once for the central that was turned away and once for the server
    // that did it, so both lists have the same total.
    for (const auto& [id, attempt] : attempts_) {
      if (attempt.outcome != Outcome::refusedFull) continue;
      ++byCentral[attempt.central];
      ++byServer[attempt.peripheral];
    }
    std::printf("  refusals by full servers, per central:");
    for (const auto& [central, count] : byCentral) std::printf(" h%zu:%zu", central, count);
    std::printf("\n  per server:");
    for (const auto& [server, count] : byServer) std::printf(" h%zu:%zu", server, count);
    std::printf("\n");
  }

  // ---- AirObserver ----
  void connecting(sim::ConnectionId id, const sim::HostAddress& central, const sim::HostAddress& peripheral) override {
    // The addresses must belong to hosts made in the constructor; at() throws for an unknown one.
    attempts_[id] = Attempt{byAddress_.at(central), byAddress_.at(peripheral), loop_.uptime(), Outcome::pending};
  }
  void established(sim::ConnectionId id, bool accepted) override {
    // An accepted connection stays pending, since a link alone doesn't tell whether the identity
    // will arrive.
    if (!accepted) settle(id, Outcome::failed);
  }
  void delivered(sim::ConnectionId, const sim::CentralMessage&) override {}
  void delivered(sim::ConnectionId id, const sim::PeripheralMessage& message) override {
    auto* reply = std::get_if<sim::WriteReply>(&message);
    // Only a failed write reply settles an attempt here; other messages and successful replies
    // leave it pending.
    if (!reply || reply->attResult == attSuccess) return;
    auto found = attempts_.find(id);
    if (found == attempts_.end()) return;
    const auto& server = *stations_[found->second.peripheral]->radio;
    // The reason for a refusal is inferred from the server's subscriber count when the reply is
    // delivered: with 16 or more it counts as full, with 15 as another refusal.
    settle(id, server.subscriberCount() >= 16 ? Outcome::refusedFull : Outcome::refusedOther);
  }
  void closed(sim::ConnectionId id) override {
    auto found = attempts_.find(id);
    if (found == attempts_.end() || found->second.outcome != Outcome::pending) return;
    // Judged by the age of the attempt: started at 2.00 and closed at 14.00 it counts as a
    // deadline, closed at 5.00 as closed early.
    bool late = loop_.uptime() - found->second.startedAt >= 11.9;
    settle(id, late ? Outcome::deadline : Outcome::closedEarly);
  }

 private:
  // The first outcome wins, so the close that follows a refusal or an identification doesn't
  // overwrite it. Unknown ids are ignored.
  void settle(sim::ConnectionId id, Outcome outcome) {
    auto found = attempts_.find(id);
    if (found != attempts_.end() && found->second.outcome == Outcome::pending) found->second.outcome = outcome;
  }

  void received(Station& station, const std::string& event, const JsonObject& fields) {
    if (event == "onNearbyIdentityRequest") {
      // The parent answers at once, with its station's number as the proof.
      std::string id = fields.at("id").get<std::string>();
      Station* self = &station;
      // Posted instead of called directly, so the radio isn't entered again from inside its own
      // event callback. The id is captured by value because the event's fields may be gone by the
      // time the task runs.
      loop_.post([self, id] { self->radio->respond(id, std::to_string(self->index)); });
    } else if (event == "onNearbyIdentity") {
      std::size_t prover = std::stoul(fields.at("payload").get<std::string>());
      // Only the first identification of a peer is kept, so identifiedPairs counts distinct pairs.
      station.identified.emplace(prover, loop_.uptime());
      // The latest attempt of this pair is the one that succeeded.
      for (auto attempt = attempts_.rbegin(); attempt != attempts_.rend(); ++attempt) {
        if (attempt->second.central == station.index && attempt->second.peripheral == prover) {
          if (attempt->second.outcome == Outcome::pending) attempt->second.outcome = Outcome::identified;
          break;
        }
      }
    }
  }

  // The declaration order matters: the air is built on the loop and the radios use loop, air and
  // random source, so the stations must come later and be destroyed sooner.
  ManualLoop loop_;
  sim::SimulatedAir air_;
  SecureRandom random_;
  std::vector<std::unique_ptr<Station>> stations_;
  std::map<sim::HostAddress, std::size_t> byAddress_;
  // Entries are kept after a connection closes, because report needs the full history.
  std::map<sim::ConnectionId, Attempt> attempts_;
  double start_ = 0;
};

}  // namespace
}  // namespace nearby

int main(int argc, char** argv) {
  std::uint64_t seed = 1;
  double limit = 300;
  bool trace = false;
  std::vector<std::size_t> sizes;
  for (int n = 1; n < argc; ++n) {
    std::string arg = argv[n];
    if (arg == "--seed" && n + 1 < argc) {
      seed = std::strtoull(argv[++n], nullptr, 10);
    } else if (arg == "--limit" && n + 1 < argc) {
      limit = std::strtod(argv[++n], nullptr);
    } else if (arg == "--trace") {
      trace = true;
    } else {
      // Anything that is not a recognised option is read as a room size.
      sizes.push_back(std::strtoul(arg.c_str(), nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {4, 8, 16, 20, 24, 32, 48, 64};
  for (auto size : sizes) {
    // A new room per size from the same seed, so no state carries over from the previous size.
    nearby::Room room(size, seed);
    auto all = room.run(limit);
    room.report(trace, all);
  }
  return 0;
}
