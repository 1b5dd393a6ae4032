#include "loop/threaded_sockets.hpp"

namespace nearby {

ThreadedSockets::ThreadedSockets(MainLoop& loop)
    : loop_(loop), keepAlive_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

ThreadedSockets::~ThreadedSockets() {
  keepAlive_.reset();
  context_.stop();
  thread_.join();
}

}  // namespace nearby
