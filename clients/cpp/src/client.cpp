#include "nearby/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace nearby {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The helper never writes a longer line (its output queue holds at most this many bytes).
constexpr std::size_t maximumLineBytes = 65536;
// The helper takes proofs of at most this many bytes; a longer one would end it.
constexpr std::size_t maximumPayloadBytes = 2048;
// Sent as the token before any radio was opened: well formed, and never a radio's token.
constexpr const char* noToken = "00000000-0000-0000-0000-000000000000";
// After its input ends the helper exits within 0.25 s; give it a generous margin.
constexpr auto exitGrace = 2s;

std::string textOf(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Event eventFrom(const Json& object, const std::string& line) {
  Event event;
  event.token = textOf(object, "token");
  event.line = line;
  auto name = textOf(object, "event");
  if (name == "onNearbyState") {
    auto available = object.find("available");
    event.details = StateEvent{available != object.end() && available->is_boolean() && available->get<bool>()};
  } else if (name == "onNearbyIdentityRequest") {
    event.details = IdentityRequestEvent{textOf(object, "id"), textOf(object, "challenge")};
  } else if (name == "onNearbyIdentity") {
    event.details = IdentityEvent{textOf(object, "deviceId"), textOf(object, "challenge"), textOf(object, "payload")};
  } else if (name == "onNearbyLost") {
    event.details = LostEvent{textOf(object, "deviceId")};
  } else {
    event.details = OtherEvent{name};
  }
  return event;
}

// Writes without letting a helper that has gone raise SIGPIPE in the parent. Apple's pipes are
// told so once (F_SETNOSIGPIPE, see keepSigpipeAway); elsewhere the signal is blocked for this
// thread during the write, and one it caused is taken off the pending set again (sigwait
// returns at once for a signal already pending).
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
#ifdef F_SETNOSIGPIPE
  return ::write(fd, data, size);
#else
  sigset_t pipeOnly;
  sigset_t previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t written = ::write(fd, data, size);
  int writeError = errno;
  if (written < 0 && writeError == EPIPE && !wasPending) {
    sigpending(&pending);
    int taken = 0;
    if (sigismember(&pending, SIGPIPE)) sigwait(&pipeOnly, &taken);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = writeError;
  return written;
#endif
}

// Where the system can mark a descriptor so that writing to a broken pipe only fails.
bool keepSigpipeAway([[maybe_unused]] int fd) {
#ifdef F_SETNOSIGPIPE
  return ::fcntl(fd, F_SETNOSIGPIPE, 1) == 0;
#else
  return true;
#endif
}

}  // namespace

std::string HelperExit::describe() const {
  if (signal) {
    const char* name = strsignal(*signal);
    return "killed by signal " + std::to_string(*signal) + (name ? std::string(" (") + name + ")" : "");
  }
  if (status == 0) return "exited normally (status 0)";
  if (status == 1) return "exited with status 1: the protocol was broken";
  return "exited with status " + std::to_string(status.value_or(-1));
}

// pipe2 is not everywhere (macOS lacks it). A parent spawning from another thread meanwhile could
// leak these ends into its child; the helper itself never sees them, they are dup2'ed over.
static int closeOnExecPipe(int ends[2]) {
  if (::pipe(ends) != 0) return -1;
  if (::fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0) return 0;
  int error = errno;
  ::close(ends[0]);
  ::close(ends[1]);
  errno = error;
  return -1;
}

// The child process and the bytes on their way to and from it.
class NearbyClient::Process {
 public:
  Process(const std::string& path, const std::map<std::string, std::string>& environment) {
    int input[2];
    int output[2];
    if (closeOnExecPipe(input) != 0) throw ClientError(std::string("pipe: ") + strerror(errno));
    if (closeOnExecPipe(output) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      throw ClientError(std::string("pipe: ") + strerror(errno));
    }
    if (!keepSigpipeAway(input[1])) {
      int error = errno;
      for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
      throw ClientError(std::string("fcntl: ") + strerror(error));
    }
    toHelper_ = input[1];
    fromHelper_ = output[0];

    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view variable(*entry);
      auto name = variable.substr(0, variable.find('='));
      if (!environment.contains(std::string(name))) variables.emplace_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);

    // The helper starts with default signal dispositions and an empty mask, whatever ours are.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::string program = path.empty() ? std::string("nearby-helper") : path;
    char* argv[] = {program.data(), nullptr};
    int failed = path.empty() ? posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv, envp.data())
                              : posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    if (failed != 0) {
      closeInput();
      ::close(fromHelper_);
      throw ClientError("cannot start " + program + ": " + strerror(failed));
    }
    fcntl(toHelper_, F_SETFL, fcntl(toHelper_, F_GETFL) | O_NONBLOCK);
    fcntl(fromHelper_, F_SETFL, fcntl(fromHelper_, F_GETFL) | O_NONBLOCK);
  }

  ~Process() {
    closeInput();
    if (!reaped_) {
      auto deadline = Clock::now() + exitGrace;
      while (!reapNow() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
      if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    if (fromHelper_ >= 0) ::close(fromHelper_);
  }

  pid_t pid() const { return pid_; }
  std::size_t queuedBytes() const { return outgoing_.size() - written_; }
  bool outputEnded() const { return outputEnded_; }
  bool inputClosed() const { return toHelper_ < 0; }

  void queue(std::string line) {
    if (written_ > 0 && written_ == outgoing_.size()) {
      outgoing_.clear();
      written_ = 0;
    }
    outgoing_ += line;
  }

  void closeInput() {
    if (toHelper_ >= 0) ::close(toHelper_);
    toHelper_ = -1;
    outgoing_.clear();
    written_ = 0;
  }

  // Waits at most `timeout` for the helper to take input or write output; writes what it takes
  // and returns the complete lines it read. Sets outputEnded() at the end of its output.
  std::vector<std::string> exchange(std::chrono::milliseconds timeout) {
    std::vector<std::string> lines;
    if (outputEnded_) return lines;
    pollfd entries[2] = {{fromHelper_, POLLIN, 0}, {-1, POLLOUT, 0}};
    if (toHelper_ >= 0 && queuedBytes() > 0) entries[1].fd = toHelper_;
    int ready = ::poll(entries, 2, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) return lines;
      throw ClientError(std::string("poll: ") + strerror(errno));
    }
    if (entries[1].revents != 0) writeSome();
    if (entries[0].revents != 0) readSome(lines);
    return lines;
  }

  // Collects the exit status; the helper has closed its output, so it is exiting or has exited.
  HelperExit reap() {
    auto deadline = Clock::now() + exitGrace;
    while (!reapNow()) {
      if (Clock::now() >= deadline) {
        // A helper that closed its output and stays is not one we can talk to any more.
        ::kill(pid_, SIGKILL);
        deadline = Clock::now() + exitGrace;
      }
      std::this_thread::sleep_for(1ms);
    }
    return exit_;
  }

  // The helper wrote something no helper writes: stop it.
  void abandon() { ::kill(pid_, SIGKILL); }

 private:
  bool reapNow() {
    if (reaped_) return true;
    int status = 0;
    pid_t result = waitpid(pid_, &status, WNOHANG);
    if (result != pid_) return false;
    reaped_ = true;
    if (WIFSIGNALED(status)) {
      exit_.signal = WTERMSIG(status);
    } else {
      exit_.status = WEXITSTATUS(status);
    }
    return true;
  }

  void writeSome() {
    ssize_t count = writeWithoutSigpipe(toHelper_, outgoing_.data() + written_, queuedBytes());
    if (count > 0) {
      written_ += static_cast<std::size_t>(count);
    } else if (count < 0 && errno != EAGAIN && errno != EINTR) {
      // The helper no longer reads (it is ending); its exit arrives through its output.
      closeInput();
    }
  }

  void readSome(std::vector<std::string>& lines) {
    char chunk[4096];
    ssize_t count = ::read(fromHelper_, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      outputEnded_ = true;
      return;
    }
    if (count == 0) {
      outputEnded_ = true;
      return;
    }
    std::string_view rest(chunk, static_cast<std::size_t>(count));
    for (auto newline = rest.find('\n'); newline != std::string_view::npos; newline = rest.find('\n')) {
      partial_.append(rest.substr(0, newline));
      lines.push_back(std::move(partial_));
      partial_.clear();
      rest.remove_prefix(newline + 1);
    }
    partial_.append(rest);
    if (partial_.size() >= maximumLineBytes) {
      partial_.clear();
      abandon();
    }
  }

  pid_t pid_ = -1;
  int toHelper_ = -1;
  int fromHelper_ = -1;
  std::string outgoing_;
  std::size_t written_ = 0;
  std::string partial_;
  bool outputEnded_ = false;
  bool reaped_ = false;
  HelperExit exit_;
};

NearbyClient::NearbyClient(Options options)
    : options_(std::move(options)), process_(std::make_unique<Process>(options_.helperPath, options_.environment)) {}

NearbyClient::~NearbyClient() = default;

pid_t NearbyClient::pid() const { return process_->pid(); }

void NearbyClient::onEvent(EventHandler handler) { eventHandler_ = std::move(handler); }

const std::string& NearbyClient::token() const { return token_; }

const std::optional<HelperExit>& NearbyClient::exit() const { return exit_; }

void NearbyClient::endInput() { process_->closeInput(); }

void NearbyClient::signal(int number) {
  if (!exit_) ::kill(process_->pid(), number);
}

std::int64_t NearbyClient::queueCommand(const std::function<std::string(std::int64_t id)>& build,
                                        AnswerHandler handler) {
  if (exit_) throw HelperEndedError(*exit_);
  if (process_->inputClosed()) throw ClientError("the helper's input is closed: it takes no more commands");
  auto line = build(nextId_) + "\n";
  if (process_->queuedBytes() + line.size() > options_.maximumQueuedBytes) {
    throw ClientError("too many commands waiting to be written to the helper");
  }
  process_->queue(std::move(line));
  auto id = nextId_++;
  pending_.emplace(id, std::move(handler));
  return id;
}

std::int64_t NearbyClient::openAsync(AnswerHandler handler) {
  return queueCommand([](std::int64_t id) { return Json{{"id", id}, {"method", "open"}}.dump(); },
                      std::move(handler));
}

std::int64_t NearbyClient::configureAsync(bool advertise, bool scan, AnswerHandler handler) {
  return queueCommand(
      [&](std::int64_t id) {
        return Json{{"id", id}, {"method", "configure"}, {"token", currentToken()}, {"advertise", advertise}, {"scan", scan}}
            .dump();
      },
      std::move(handler));
}

std::int64_t NearbyClient::respondAsync(const std::string& requestId, const std::optional<std::string>& payload,
                                        AnswerHandler handler) {
  if (payload && payload->size() > maximumPayloadBytes) {
    throw std::invalid_argument("a proof may hold at most 2048 bytes");
  }
  return queueCommand(
      [&](std::int64_t id) {
        Json command{{"id", id}, {"method", "respond"}, {"token", currentToken()}, {"requestId", requestId}};
        command["payload"] = payload ? Json(*payload) : Json(nullptr);
        return command.dump();
      },
      std::move(handler));
}

std::int64_t NearbyClient::closeAsync(AnswerHandler handler) {
  return queueCommand([&](std::int64_t id) { return Json{{"id", id}, {"method", "close"}, {"token", currentToken()}}.dump(); },
                      std::move(handler));
}

std::string NearbyClient::currentToken() const { return token_.empty() ? std::string(noToken) : token_; }

void NearbyClient::requireNotInHandler() const {
  if (handlerDepth_ > 0) throw std::logic_error("a blocking call was made from a handler; use the Async form of commands there");
}

Answer NearbyClient::awaitAnswer(std::int64_t id) {
  std::optional<Answer> answer;
  pending_[id] = [&answer](const Answer& received) { answer = received; };
  auto deadline = Clock::now() + options_.commandTimeout;
  while (!answer) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      // A late answer must not write to `answer`, which is gone by then.
      pending_[id] = [](const Answer&) {};
      throw ClientError("the helper did not answer command " + std::to_string(id) + " in time");
    }
    poll(left);
  }
  if (answer->kind == Answer::Kind::invalidToken) throw InvalidTokenError();
  if (answer->kind == Answer::Kind::helperEnded) throw HelperEndedError(*answer->exit);
  return *answer;
}

std::string NearbyClient::open() {
  requireNotInHandler();
  return awaitAnswer(openAsync({})).token;
}

void NearbyClient::configure(bool advertise, bool scan) {
  requireNotInHandler();
  awaitAnswer(configureAsync(advertise, scan, {}));
}

bool NearbyClient::respond(const std::string& requestId, const std::optional<std::string>& payload) {
  requireNotInHandler();
  return awaitAnswer(respondAsync(requestId, payload, {})).accepted;
}

void NearbyClient::close() {
  requireNotInHandler();
  awaitAnswer(closeAsync({}));
}

bool NearbyClient::poll(std::chrono::milliseconds timeout) {
  // A nested poll would deliver later lines before the rest of the current ones.
  requireNotInHandler();
  if (exit_) return false;
  if (received_.empty()) {
    for (auto& line : process_->exchange(timeout)) received_.push_back(std::move(line));
  }
  // One line at a time, so that a handler that throws leaves the rest for the next poll.
  while (!received_.empty()) {
    auto line = std::move(received_.front());
    received_.pop_front();
    handleLine(line);
  }
  if (process_->outputEnded()) ended();
  return !exit_;
}

std::optional<HelperExit> NearbyClient::waitForExit(std::chrono::milliseconds timeout) {
  requireNotInHandler();
  auto deadline = Clock::now() + timeout;
  while (!exit_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    poll(left);
  }
  return exit_;
}

void NearbyClient::handleLine(const std::string& line) {
  auto object = Json::parse(line, nullptr, false);
  if (!object.is_object()) {
    process_->abandon();
    return;
  }
  struct Depth {
    int& depth;
    explicit Depth(int& value) : depth(++value) {}
    ~Depth() { --depth; }
  };
  if (object.contains("event")) {
    if (!eventHandler_) return;
    Depth depth(handlerDepth_);
    eventHandler_(eventFrom(object, line));
    return;
  }
  auto id = object.find("id");
  if (id == object.end() || !id->is_number_integer()) return;
  auto waiting = pending_.find(id->get<std::int64_t>());
  if (waiting == pending_.end()) return;
  auto handler = std::move(waiting->second);
  pending_.erase(waiting);
  Answer answer;
  auto ok = object.find("ok");
  if (ok != object.end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = object.find("result");
    if (result != object.end() && result->is_string()) {
      answer.token = result->get<std::string>();
      token_ = answer.token;
    }
    answer.accepted = result != object.end() && result->is_boolean() && result->get<bool>();
  } else {
    answer.kind = Answer::Kind::invalidToken;
  }
  if (!handler) return;
  Depth depth(handlerDepth_);
  handler(answer);
}

void NearbyClient::ended() {
  exit_ = process_->reap();
  auto waiting = std::move(pending_);
  pending_.clear();
  Answer answer;
  answer.kind = Answer::Kind::helperEnded;
  answer.exit = exit_;
  for (auto& [id, handler] : waiting) {
    if (!handler) continue;
    ++handlerDepth_;
    try {
      handler(answer);
    } catch (...) {
      --handlerDepth_;
      throw;
    }
    --handlerDepth_;
  }
}

}  // namespace nearby
