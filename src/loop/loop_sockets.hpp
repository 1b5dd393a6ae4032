#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include <asio.hpp>

namespace nearby {

// Where a main loop's sockets live: an Asio io_context, and the way its completions reach the
// loop. On the Asio loop the io_context is the loop's own and completions already run on it; on
// the dispatch loop a thread of its own waits for the sockets and hands each completion over.
class LoopSockets {
 public:
  virtual ~LoopSockets() = default;
  virtual asio::io_context& context() = 0;
  // Runs a completion on the loop: at once where it is already there, otherwise posted to it in
  // the order the completions happened.
  virtual void complete(std::function<void()> completion) = 0;
};

// A completion handler for an operation on `sockets.context()` that runs `handler` on the loop,
// with the results it was given. The handler moves into the hand-over, so whatever it holds is
// released on the loop.
template <class Handler>
auto onLoop(LoopSockets& sockets, Handler handler) {
  return [&sockets, handler = std::move(handler)](auto... results) mutable {
    auto call = std::make_shared<std::tuple<Handler, decltype(results)...>>(std::move(handler), std::move(results)...);
    sockets.complete([call] { std::apply([](Handler& run, auto&... values) { run(std::move(values)...); }, *call); });
  };
}

}  // namespace nearby
