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
// With this set to "1" the helper says on standard error why it ends with status 1.
constexpr const char* debugVariable = "NEARBY_HELPER_DEBUG";
// Of the helper's standard error only the end is kept, where that line is.
constexpr std::size_t keptErrorBytes = 4096;
constexpr std::string_view reasonPrefix = "nearby-helper: ";

// The helper's own line about its end, from the end of its standard error.
std::optional<std::string> reasonFrom(const std::string& errors) {
  std::optional<std::string> reason;
  std::size_t start = 0;
  for (auto end = errors.find('\n'); end != std::string::npos; start = end + 1, end = errors.find('\n', start)) {
    std::string_view line(errors.data() + start, end - start);
    if (line.starts_with(reasonPrefix)) reason = std::string(line.substr(reasonPrefix.size()));
  }
  return reason;
}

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
  if (status == 1) return "exited with status 1: " + reason.value_or("the protocol was broken");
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
    int errors[2];
    if (closeOnExecPipe(input) != 0) throw ClientError(std::string("pipe: ") + strerror(errno));
    if (closeOnExecPipe(output) != 0) {
      ::close(input[0]);
      ::close(input[1]);
      throw ClientError(std::string("pipe: ") + strerror(errno));
    }
    if (closeOnExecPipe(errors) != 0) {
      for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
      throw ClientError(std::string("pipe: ") + strerror(errno));
    }
    if (!keepSigpipeAway(input[1])) {
      int error = errno;
      for (int fd : {input[0], input[1], output[0], output[1], errors[0], errors[1]}) ::close(fd);
      throw ClientError(std::string("fcntl: ") + strerror(error));
    }
    toHelper_ = input[1];
    fromHelper_ = output[0];
    errorsFromHelper_ = errors[0];

    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
      std::string_view variable(*entry);
      auto name = variable.substr(0, variable.find('='));
      if (!environment.contains(std::string(name))) variables.emplace_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    if (!environment.contains(debugVariable) && getenv(debugVariable) == nullptr) {
      variables.push_back(std::string(debugVariable) + "=1");
    }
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
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    std::string program = path.empty() ? std::string("nearby-helper") : path;
    char* argv[] = {program.data(), nullptr};
    int failed = path.empty() ? posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv, envp.data())
                              : posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input[0]);
    ::close(output[1]);
    ::close(errors[1]);
    if (failed != 0) {
      closeInput();
      ::close(fromHelper_);
      ::close(errorsFromHelper_);
      throw ClientError("cannot start " + program + ": " + strerror(failed));
    }
    for (int fd : {toHelper_, fromHelper_, errorsFromHelper_}) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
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
    closeErrors();
  }

  pid_t pid() const { return pid_; }
  std::vector<Descriptor> descriptors() const {
    std::vector<Descriptor> list;
    if (outputEnded_) return list;
    list.push_back({fromHelper_, true, false});
    if (errorsFromHelper_ >= 0) list.push_back({errorsFromHelper_, true, false});
    if (toHelper_ >= 0 && queuedBytes() > 0) list.push_back({toHelper_, false, true});
    return list;
  }
  std::size_t queuedBytes() const { return outgoing_.size() - written_; }
  bool outputEnded() const { return outputEnded_; }
  const std::string& errors() const { return errors_; }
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
    pollfd entries[3] = {{fromHelper_, POLLIN, 0}, {-1, POLLOUT, 0}, {errorsFromHelper_, POLLIN, 0}};
    if (toHelper_ >= 0 && queuedBytes() > 0) entries[1].fd = toHelper_;
    int ready = ::poll(entries, 3, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) return lines;
      throw ClientError(std::string("poll: ") + strerror(errno));
    }
    if (entries[1].revents != 0) writeSome();
    if (entries[2].revents != 0) readErrors();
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
    // The helper wrote its reason before it exited: all of it is in the pipe by now.
    readErrors();
    if (exit_.status == 1) exit_.reason = reasonFrom(errors_);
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

  // Keeps the end of what the helper writes to standard error; closes it at its end.
  void readErrors() {
    char chunk[4096];
    while (errorsFromHelper_ >= 0) {
      ssize_t count = ::read(errorsFromHelper_, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && errno == EAGAIN) return;
      if (count <= 0) {
        closeErrors();
        return;
      }
      errors_.append(chunk, static_cast<std::size_t>(count));
      if (errors_.size() > keptErrorBytes) errors_.erase(0, errors_.size() - keptErrorBytes);
    }
  }

  void closeErrors() {
    if (errorsFromHelper_ >= 0) ::close(errorsFromHelper_);
    errorsFromHelper_ = -1;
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
  int errorsFromHelper_ = -1;
  std::string errors_;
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

std::string NearbyClient::helperVersion(const std::string& helperPath) {
  int output[2];
  if (closeOnExecPipe(output) != 0) throw ClientError(std::string("pipe: ") + strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  std::string program = helperPath.empty() ? std::string("nearby-helper") : helperPath;
  std::string argument = "--version";
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  int failed = helperPath.empty() ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ)
                                  : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (failed != 0) {
    ::close(output[0]);
    throw ClientError("cannot start " + program + ": " + strerror(failed));
  }
  std::string text;
  auto deadline = Clock::now() + 5s;
  bool ended = false;
  while (!ended && Clock::now() < deadline) {
    pollfd entry{output[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) continue;
    char chunk[256];
    ssize_t count = ::read(output[0], chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0 || text.size() > 4096) ended = true;
    else text.append(chunk, static_cast<std::size_t>(count));
  }
  ::close(output[0]);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    throw ClientError(program + " --version did not print a version");
  }
  return text;
}

pid_t NearbyClient::pid() const { return process_->pid(); }

void NearbyClient::onEvent(EventHandler handler) { eventHandler_ = std::move(handler); }

const std::string& NearbyClient::token() const { return token_; }

const std::optional<HelperExit>& NearbyClient::exit() const { return exit_; }

const std::string& NearbyClient::helperErrors() const { return process_->errors(); }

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
  return queueCommand([](std::int64_t id) { return Json{{"id", id}, {"method", "open"}}.dump(); }, std::move(handler));
}

std::int64_t NearbyClient::configureAsync(bool advertise, bool scan, AnswerHandler handler) {
  return queueCommand(
      [&](std::int64_t id) {
        return Json{
            {"id", id}, {"method", "configure"}, {"token", currentToken()}, {"advertise", advertise}, {"scan", scan}}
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
  return queueCommand(
      [&](std::int64_t id) {
        return Json{{"id", id}, {"method", "close"}, {"token", currentToken()}}.dump();
      },
      std::move(handler));
}

std::string NearbyClient::currentToken() const { return token_.empty() ? std::string(noToken) : token_; }

void NearbyClient::requireNotInHandler() const {
  if (handlerDepth_ > 0)
    throw std::logic_error("a blocking call was made from a handler; use the Async form of commands there");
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

std::vector<NearbyClient::Descriptor> NearbyClient::descriptors() const {
  if (exit_) return {};
  return process_->descriptors();
}

bool NearbyClient::step() { return poll(std::chrono::milliseconds(0)); }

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
