// A room of helper processes on one simulated air (a directory of sockets), each driven by this
// program as its parent: every helper advertises and scans, every challenge is answered at once.
// Prints, per room size, the time from the first "configure" until every ordered pair had
// reported the other's identity, the median pair and the slowest pair.
//
//   room_bench HELPER [--limit SECONDS] [--pairs] [N ...]   (default N: 4 8 16 24 32 48 64)
//
// --pairs also lists, per room, the ten slowest ordered pairs and every pair never identified.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

// Measures how long real helper processes take to identify one another. For each room size,
// runRoom creates a temporary directory, names it in the environment, starts the helpers with
// pipes on their standard input and output, and then polls those outputs from a single thread.
// handle reacts to each line: the token from "open" leads to "configure", a challenge is answered
// with the helper's index, and an identity is recorded with its time. The room ends when all
// ordered pairs are known or the limit passes; the helpers are then shut down and main prints one
// table row.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

struct Helper {
  std::size_t index = 0;
  pid_t pid = -1;
  int input = -1;   // the helper's standard input
  int output = -1;  // the helper's standard output
  // Output read so far that has no newline yet; the rest of the line is appended by a later read.
  std::string buffer;
  // Empty until "open" is answered. handle uses that emptiness to recognise the answer, so it must
  // not be set earlier.
  std::string token;
  std::int64_t nextId = 1;
  // When this helper first reported each other helper's identity.
  std::map<std::size_t, Clock::time_point> identified;

  // Numbers the command and writes it as one line. The pipe is blocking, so the loop goes on after
  // a short write and retries after a signal. On another error the rest of the line is dropped
  // without notice: main ignores SIGPIPE, so a helper that has ended shows up here as a failed
  // write instead of killing the benchmark.
  void send(Json command) {
    command["id"] = nextId++;
    std::string line = command.dump() + "\n";
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t written = ::write(input, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
};

Helper spawn(const std::string& path, std::size_t index) {
  // Close-on-exec keeps these ends out of helpers spawned later. If a later helper inherited the
  // write end of an earlier one's input, closing it in runRoom would not give the earlier helper
  // its end of input. The dup2 copies on 0 and 1 do stay open in the child.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) {
    throw std::system_error(errno, std::generic_category(), "spawn");
  }
  // The parent also drops its copies of the child's two ends, so that the output pipe reports its
  // end once the helper is gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  Helper helper;
  helper.index = index;
  helper.pid = pid;
  helper.input = in[1];
  helper.output = out[0];
  return helper;
}

void handle(Helper& helper, const std::string& line, Clock::time_point& configuredAt, bool& configured) {
  // Without exceptions, malformed text parses to a discarded value, which is no object and is
  // skipped by the next line.
  Json json = Json::parse(line, nullptr, false);
  if (!json.is_object()) return;
  // The first string result is taken as the token; later results fall through and are ignored
  // because they carry no "event".
  if (json.contains("result") && json["result"].is_string() && helper.token.empty()) {
    helper.token = json["result"].get<std::string>();
    // Only the first token in the room starts the clock, so the times of all helpers share one
    // origin.
    if (!configured) {
      configured = true;
      configuredAt = Clock::now();
    }
    helper.send({{"method", "configure"}, {"token", helper.token}, {"advertise", true}, {"scan", true}});
    return;
  }
  if (!json.contains("event")) return;
  const auto& event = json["event"];
  if (event == "onNearbyIdentityRequest") {
    // The payload is this helper's index, which lets the observer below turn a proof back into a
    // peer number.
    helper.send({{"method", "respond"},
                 {"token", helper.token},
                 {"requestId", json["id"]},
                 {"payload", std::to_string(helper.index)}});
  } else if (event == "onNearbyIdentity") {
    std::size_t prover = std::stoul(json["payload"].get<std::string>());
    // emplace leaves an existing entry alone, so a repeated identity keeps its first time and the
    // pair is counted once.
    helper.identified.emplace(prover, Clock::now());
  }
}

struct Result {
  // Observer, peer and when (none: never).
  struct Pair {
    std::size_t observer = 0;
    std::size_t peer = 0;
    std::optional<double> at;
  };
  std::vector<Pair> ranked;
  // Seconds from the first "configure" to the last pair, or empty if the limit came first.
  std::optional<double> all;
  // Median and slowest cover the identified pairs only and stay 0 when there are none.
  double median = 0;
  double slowest = 0;
  std::size_t identified = 0;
  std::size_t pairs = 0;
};

Result runRoom(const std::string& helperPath, std::size_t count, double limit) {
  // mkdtemp fills in the X's in place. The directory must be in the environment before the first
  // spawn, since a helper gets its environment at that moment.
  std::string pattern = (std::filesystem::temp_directory_path() / "nearby-room-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  ::setenv("NEARBY_SIMULATED_AIR", pattern.c_str(), 1);

  std::vector<Helper> helpers;
  for (std::size_t n = 0; n < count; ++n) helpers.push_back(spawn(helperPath, n));
  for (auto& helper : helpers) helper.send({{"method", "open"}});

  Clock::time_point configuredAt = Clock::now();
  bool configured = false;
  // Ordered pairs: 4 helpers make 4 * 3 = 12. A room of one has 0 and finishes on the first check.
  const std::size_t pairs = count * (count - 1);
  Result result;
  result.pairs = pairs;
  // The limit runs from here and so includes the time the helpers take to answer "open", while
  // reported times start at configuredAt.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  std::vector<pollfd> polls(count);
  for (;;) {
    std::size_t known = 0;
    for (const auto& helper : helpers) known += helper.identified.size();
    if (known == pairs) {
      Clock::time_point last = configuredAt;
      for (const auto& helper : helpers) {
        for (const auto& [peer, at] : helper.identified) last = std::max(last, at);
      }
      result.all = std::chrono::duration<double>(last - configuredAt).count();
      break;
    }
    if (Clock::now() >= deadline) break;
    for (std::size_t n = 0; n < count; ++n) polls[n] = {helpers[n].output, POLLIN, 0};
    // The 100 ms timeout brings the loop back to the deadline check even when no helper writes
    // anything.
    if (::poll(polls.data(), polls.size(), 100) <= 0) continue;
    for (std::size_t n = 0; n < count; ++n) {
      if (!(polls[n].revents & (POLLIN | POLLHUP))) continue;
      char chunk[65536];
      ssize_t got = ::read(helpers[n].output, chunk, sizeof chunk);
      if (got <= 0) continue;
      auto& helper = helpers[n];
      helper.buffer.append(chunk, static_cast<std::size_t>(got));
      // One read may hold several lines and end inside another. With two whole lines and a half,
      // two are handled and the half stays in the buffer.
      for (auto end = helper.buffer.find('\n'); end != std::string::npos; end = helper.buffer.find('\n')) {
        std::string line = helper.buffer.substr(0, end);
        helper.buffer.erase(0, end + 1);
        handle(helper, line, configuredAt, configured);
      }
    }
  }

  std::vector<double> times;
  for (const auto& helper : helpers) {
    for (const auto& [peer, at] : helper.identified)
      times.push_back(std::chrono::duration<double>(at - configuredAt).count());
  }
  std::sort(times.begin(), times.end());
  result.identified = times.size();
  for (const auto& helper : helpers) {
    for (std::size_t peer = 0; peer < count; ++peer) {
      if (peer == helper.index) continue;
      auto found = helper.identified.find(peer);
      std::optional<double> at;
      if (found != helper.identified.end()) at = std::chrono::duration<double>(found->second - configuredAt).count();
      result.ranked.push_back({helper.index, peer, at});
    }
  }
  // Never identified first, then the slowest.
  std::sort(result.ranked.begin(), result.ranked.end(), [](const auto& a, const auto& b) {
    // Two missing times compare as equal, which std::sort needs for a consistent order. Missing,
    // 2.0 and 9.1 sort as missing, 9.1, 2.0.
    if (!a.at || !b.at) return !a.at && b.at;
    return *a.at > *b.at;
  });
  if (!times.empty()) {
    // The upper middle for an even count: of 12 times, index 6, the seventh.
    result.median = times[times.size() / 2];
    result.slowest = times.back();
  }

  // End of input ends each helper with status 0; whatever is still running after that is killed.
  for (auto& helper : helpers) ::close(helper.input);
  // One grace period for the whole room, not one per helper: once it is over, a helper still
  // running is killed as soon as its turn comes.
  auto grace = Clock::now() + std::chrono::seconds(5);
  for (auto& helper : helpers) {
    int status = 0;
    while (::waitpid(helper.pid, &status, WNOHANG) == 0) {
      if (Clock::now() >= grace) {
        ::kill(helper.pid, SIGKILL);
        ::waitpid(helper.pid, &status, 0);
        break;
      }
      // Keep reading so that no helper blocks on a full pipe while it flushes.
      char chunk[65536];
      pollfd entry{helper.output, POLLIN, 0};
      // The 10 ms wait also paces the waitpid loop while the helper is silent.
      if (::poll(&entry, 1, 10) == 1) (void)::read(helper.output, chunk, sizeof chunk);
    }
    ::close(helper.output);
  }
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HELPER [--limit SECONDS] [N ...]\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string helper = argv[1];
  double limit = 150;
  bool listPairs = false;
  std::vector<std::size_t> sizes;
  for (int n = 2; n < argc; ++n) {
    std::string arg = argv[n];
    if (arg == "--limit" && n + 1 < argc) {
      limit = std::strtod(argv[++n], nullptr);
    } else if (arg == "--pairs") {
      listPairs = true;
    } else {
      sizes.push_back(std::strtoul(arg.c_str(), nullptr, 10));
    }
  }
  if (sizes.empty()) sizes = {4, 8, 16, 24, 32, 48, 64};
  std::printf("| N | all pairs identified | median pair | slowest pair |\n|---|---|---|---|\n");
  std::fflush(stdout);
  for (auto size : sizes) {
    auto result = runRoom(helper, size, limit);
    char all[64];
    if (result.all) {
      std::snprintf(all, sizeof all, "%.2f s", *result.all);
    } else {
      std::snprintf(all, sizeof all, "%zu of %zu pairs after %.0f s", result.identified, result.pairs, limit);
    }
    std::printf("| %zu | %s | %.2f s | %.2f s |\n", size, all, result.median, result.slowest);
    if (listPairs) {
      std::size_t shown = 0;
      for (const auto& pair : result.ranked) {
        // Pairs never identified come first and count towards the ten. With 3 of them, 7 timed
        // pairs follow; with 12, all 12 are listed and no timed pair is.
        if (pair.at && shown >= 10) break;
        if (pair.at) {
          std::printf("    helper %zu identified helper %zu at %.2f s\n", pair.observer, pair.peer, *pair.at);
        } else {
          std::printf("    helper %zu never identified helper %zu\n", pair.observer, pair.peer);
        }
        ++shown;
      }
    }
    // Shows each row as its room ends, even when the output goes to a file or a pipe.
    std::fflush(stdout);
  }
  return 0;
}
