#pragma once

// A client for parent applications written in C++: it starts nearby-helper as a child process
// and speaks its line protocol (docs/protocol.md), so a parent works with typed commands,
// answers and events instead of JSON lines.
//
// The client is single-threaded and does nothing behind the caller's back: output of the helper
// is read, and queued commands are written, only inside poll(), step() and the blocking
// commands. Events and the answers of asynchronous commands are delivered from there, on the
// caller's thread. A parent with an event loop of its own waits on descriptors() and calls
// step() when one is ready (clients/cpp/examples: poll, Asio).
// Nothing grows without bound: the helper's output is read only as fast as it is handled (the
// pipe holds the rest and the helper's own queue limits apply), and commands not yet written are
// limited to Options::maximumQueuedBytes.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nearby {

// How the helper process ended.
struct HelperExit {
  // exit(status), or killed by `signal`; exactly one of the two is set.
  std::optional<int> status;
  std::optional<int> signal;
  // With status 1, what the helper said of why (the client starts it with NEARBY_HELPER_DEBUG=1
  // unless told otherwise), for example "line 3: \"token\" is missing or not a UUID".
  std::optional<std::string> reason;

  // Status 0: end of input, SIGTERM or SIGINT.
  bool normal() const { return status == 0; }
  // Status 1: the helper saw the protocol broken (malformed input, output it could not deliver
  // because the parent stopped reading, a failed read or write).
  bool protocolBroken() const { return status == 1; }
  // "exited normally (status 0)", "exited with status 1: the protocol was broken" (or the
  // reason, when there is one), "killed by signal 9 (Killed)".
  std::string describe() const;
};

// Everything the client throws derives from this.
class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The helper refused a command with "invalid-token": no radio is open, or the command carried the
// token of a radio that has been closed or replaced.
class InvalidTokenError : public ClientError {
 public:
  InvalidTokenError() : ClientError("the helper refused the command: invalid-token") {}
};

// The helper ended before the command was answered (or before it could be sent).
class HelperEndedError : public ClientError {
 public:
  explicit HelperEndedError(HelperExit exit) : ClientError("nearby-helper " + exit.describe()), exit_(exit) {}
  const HelperExit& exit() const { return exit_; }

 private:
  HelperExit exit_;
};

// The events of the helper. Every event carries the token of the radio that raised it.
struct StateEvent {
  bool available = false;
};
// A peer wrote a challenge; answer it with respond(id, proof) within 12 seconds.
struct IdentityRequestEvent {
  std::string id;
  std::string challenge;  // 64 lower-case hexadecimal digits
};
// A peer answered this helper's challenge. The helper has not checked the proof: the parent must.
struct IdentityEvent {
  std::string deviceId;
  std::string challenge;
  std::string payload;
};
// A device whose identity was reported is no longer present.
struct LostEvent {
  std::string deviceId;
};
// An event name this client does not know; its line is in Event::line.
struct OtherEvent {
  std::string name;
};

struct Event {
  std::string token;
  std::variant<StateEvent, IdentityRequestEvent, IdentityEvent, LostEvent, OtherEvent> details;
  // The line as the helper wrote it, for logs.
  std::string line;
};

// The answer to an asynchronous command.
struct Answer {
  enum class Kind {
    done,          // "ok" true
    invalidToken,  // "ok" false, "error" "invalid-token"
    helperEnded,   // no answer: the helper ended first; `exit` says how
  };
  Kind kind = Kind::done;
  // "open": the new radio's token.
  std::string token;
  // "respond": whether the radio took the answer for sending.
  bool accepted = false;
  std::optional<HelperExit> exit;
};

class NearbyClient {
 public:
  struct Options {
    // The helper's path; empty: "nearby-helper" found on PATH.
    std::string helperPath;
    // Variables set for the helper on top of this process's environment, for example
    // {"NEARBY_SIMULATED_AIR", directory} in a parent's own tests. NEARBY_HELPER_DEBUG is "1"
    // unless set here or in this process's environment: the helper then says why it ended with
    // status 1 (HelperExit::reason).
    std::map<std::string, std::string> environment;
    // How long a blocking command waits for its answer.
    std::chrono::milliseconds commandTimeout{10000};
    // Most bytes of commands accepted and not yet written to the helper.
    std::size_t maximumQueuedBytes = 65536;
  };

  using EventHandler = std::function<void(const Event&)>;
  using AnswerHandler = std::function<void(const Answer&)>;

  // Starts the helper. Throws ClientError if it cannot be started.
  explicit NearbyClient(Options options);
  // Ends the helper's input, gives it a moment to exit, then kills it; always reaps it.
  // Answer handlers of commands still pending are not called.
  ~NearbyClient();
  NearbyClient(const NearbyClient&) = delete;
  NearbyClient& operator=(const NearbyClient&) = delete;

  // What `helperPath` (empty: "nearby-helper" from PATH) prints for --version, for example
  // "0.1.0". Throws ClientError if it cannot be run or does not answer within 5 seconds.
  static std::string helperVersion(const std::string& helperPath = {});

  pid_t pid() const;
  void onEvent(EventHandler handler);

  // Blocking commands: each queues its command, then runs poll() (delivering events meanwhile)
  // until its answer arrives. They throw InvalidTokenError, HelperEndedError, or ClientError when
  // no answer came within Options::commandTimeout. They may not be called from inside a handler
  // (that throws std::logic_error); use the asynchronous forms there.
  //
  // open() opens a new radio (closing the previous one) and keeps its token for the others.
  std::string open();
  void configure(bool advertise, bool scan);
  // True if the radio took the proof for sending to the peer that asked; false if that request
  // is no longer held (answered, expired after 12 s, its peer gone) or the payload is absent.
  bool respond(const std::string& requestId, const std::optional<std::string>& payload);
  void close();

  // Asynchronous forms: they queue the command and return its id; `handler` runs from a later
  // poll() with the answer. Throw std::invalid_argument for a payload over 2048 bytes,
  // ClientError when Options::maximumQueuedBytes would be exceeded or after endInput(),
  // HelperEndedError once the helper has ended.
  std::int64_t openAsync(AnswerHandler handler);
  std::int64_t configureAsync(bool advertise, bool scan, AnswerHandler handler);
  std::int64_t respondAsync(const std::string& requestId, const std::optional<std::string>& payload,
                            AnswerHandler handler);
  std::int64_t closeAsync(AnswerHandler handler);

  // The token of the radio opened last, sent with every later command (empty before the first
  // "open" answer; kept after "close"). Commands queued before any radio was opened carry a token
  // no radio has, so the helper refuses them with "invalid-token".
  const std::string& token() const;

  // Writes what it can of the queued commands and handles what the helper wrote, waiting at most
  // `timeout` for something to happen. Returns false once the helper has ended (then exit() is
  // set and every pending answer handler has been called with Kind::helperEnded). Like the
  // blocking commands, it may not be called from inside a handler.
  bool poll(std::chrono::milliseconds timeout);

  // A descriptor the client waits on, and for what.
  struct Descriptor {
    int fd = -1;
    bool read = false;
    bool write = false;
  };
  // What to wait on in a parent's own event loop (poll, epoll, kqueue, Asio, libuv): the
  // helper's output and error for reading, its input for writing while commands wait to be
  // written. Wait until one is ready as asked (or in error or hung up), then call step(). The
  // list changes with what the client does: take it afresh after every step() and every command
  // queued. Empty once the helper has ended. The descriptors stay the client's: do not read,
  // write or close them (an event loop that takes ownership should be given a dup()).
  std::vector<Descriptor> descriptors() const;
  // Handles what is ready now and never waits for the helper: writes what its input takes, reads
  // what it wrote, and delivers the events and answers. Returns false once the helper has ended,
  // like poll(). Only at the very end, when the helper has closed its output, does it wait for
  // the exiting helper to be reaped (at most a few milliseconds). Not from inside a handler.
  bool step();

  // Closes the helper's input: it closes its radio, writes what is queued and exits with status
  // 0. Keep calling poll() to receive those lines and the exit.
  void endInput();
  // Sends a signal to the helper (SIGTERM and SIGINT end it with status 0 at once).
  void signal(int number);

  // How the helper ended, once poll() has seen it end.
  const std::optional<HelperExit>& exit() const;
  // The end (at most 4096 bytes) of what the helper wrote to standard error, as far as read:
  // all of it once exit() is set. A helper writes there only the reason of HelperExit.
  const std::string& helperErrors() const;
  // Polls until the helper has ended or `timeout` has passed.
  std::optional<HelperExit> waitForExit(std::chrono::milliseconds timeout);

 private:
  class Process;

  // Queues the line `build` makes for the next id, and remembers `handler` for its answer.
  std::int64_t queueCommand(const std::function<std::string(std::int64_t id)>& build, AnswerHandler handler);
  Answer awaitAnswer(std::int64_t id);
  void handleLine(const std::string& line);
  void ended();
  void requireNotInHandler() const;
  std::string currentToken() const;

  Options options_;
  std::unique_ptr<Process> process_;
  EventHandler eventHandler_;
  std::map<std::int64_t, AnswerHandler> pending_;
  // Lines read and not yet handled: at most one read's worth.
  std::deque<std::string> received_;
  std::int64_t nextId_ = 1;
  std::string token_;
  std::optional<HelperExit> exit_;
  int handlerDepth_ = 0;
};

}  // namespace nearby
