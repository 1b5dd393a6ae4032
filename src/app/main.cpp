#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <thread>

#include "app/helper_loop.hpp"
#include "app/input_reader.hpp"
#include "app/platform_choice.hpp"
#include "app/program.hpp"

namespace {

// With NEARBY_HELPER_DEBUG=1 the helper says on standard error, in one line, why it ends with
// status 1; otherwise standard error is never written.
constexpr const char* debugVariable = "NEARBY_HELPER_DEBUG";

bool debugging() {
  const char* value = std::getenv(debugVariable);
  return value != nullptr && std::string_view(value) == "1";
}

// One write, so that the line is whole even when the process ends right after it.
void reportOnStandardError(std::string_view reason) {
  std::string line = "nearby-helper: " + std::string(reason) + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

[[noreturn]] void failUnexpectedly(std::string_view what) {
  if (debugging()) reportOnStandardError("unexpected failure: " + std::string(what));
  _exit(1);
}

// An exception escaping WORK is a failure like any other.
template <typename Work>
void runOrFail(Work&& work) {
  try {
    work();
  } catch (const std::exception& error) {
    failUnexpectedly(error.what());
  } catch (...) {
    failUnexpectedly("an exception of unknown type");
  }
}

nearby::NearbyHelperOutput::Options outputOptions() {
  nearby::NearbyHelperOutput::Options output;
  if (debugging()) output.reportFailure = reportOnStandardError;
  return output;
}

// The next chunk is read only after the main thread has executed the previous one, one batch of
// its lines per loop step. While its lines wait for room in the output, the reader waits, not
// the main thread, so the radio's callbacks and timers keep running.
void readAll(nearby::HelperLoop& loop, nearby::NearbyHelperProgram& program) {
  runOrFail([&loop, &program] {
    nearby::readInput(STDIN_FILENO, [&loop, &program](const nearby::ReadResult& result) {
      bool handled = false;
      loop.runAndWait([&] { handled = program.handleInput(result); });
      while (!handled && program.waitForOutputRoom()) {
        loop.runAndWait([&] { handled = program.resumeInput(); });
      }
    });
  });
}

// The only argument the helper knows; any other is ignored.
bool askedForVersion(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--version") return true;
  }
  return false;
}

int printVersion() {
  std::string line = NEARBY_HELPER_VERSION "\n";
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 1;
}

#ifdef NEARBY_DISPATCH_MAIN

// The helper on the main dispatch queue. The main thread hands itself to the queue for good, so
// what the queue and the reader use is made once here and never destroyed: every end of the
// process is an _exit.
void startOnMainQueue() {
  // A closed standard output must fail the write instead of killing the process; the
  // termination signals reach the process only through the signal sources below.
  std::signal(SIGPIPE, SIG_IGN);
  nearby::DispatchLoop::reserveSignals({SIGTERM, SIGINT});
  static nearby::DispatchLoop loop;
  static auto platform = nearby::choosePlatform(loop);
  static nearby::NearbyHelperProgram program(loop, *platform, outputOptions());
  loop.handleSignals({SIGTERM, SIGINT}, [] { program.handleSignal(); });
  nearby::DispatchLoop::runInBackground([] { readAll(loop, program); });
}

}  // namespace

int main(int argc, char** argv) {
  if (askedForVersion(argc, argv)) return printVersion();
  // Nothing may reach standard error, not even the report of an uncaught exception.
  runOrFail(startOnMainQueue);
  // Outside every handler: where it is dispatch_main, its unwinding of the main thread must not
  // be caught.
  nearby::DispatchLoop::serveMainQueue();
}

#else

// Everything from start-up to exit.
void runHelper() {
  // A closed standard output must fail the write instead of killing the process; the
  // termination signals reach the process only through the loop's signal set below.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);

  nearby::AsioLoop loop;
  auto platform = nearby::choosePlatform(loop);
  nearby::NearbyHelperProgram program(loop, *platform, outputOptions());

  asio::signal_set signals(loop.context(), SIGTERM, SIGINT);
  signals.async_wait([&program](const asio::error_code& error, int) {
    if (!error) program.handleSignal();
  });

  std::thread reader([&loop, &program] { readAll(loop, program); });

  // The work guard keeps the loop running for the life of the process; every end of the
  // process is an exit from the program or its writer. Unwinding past the running reader is
  // not possible, so an exception from a handler ends the process here.
  runOrFail([&loop] { loop.run(); });

  // Not reached: nothing stops the loop. Should it ever return, the reader may still be blocked
  // in read() using the program, so end without destroying what it uses.
  reader.detach();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (askedForVersion(argc, argv)) return printVersion();
  // Nothing may reach standard error, not even the report of an uncaught exception.
  runOrFail(runHelper);
}

#endif
