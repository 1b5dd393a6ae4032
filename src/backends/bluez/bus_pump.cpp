#include "backends/bluez/bus_pump.hpp"

#include <poll.h>

#include <chrono>
#include <cstdint>

namespace nearby::bluez {

struct BusPump::State : std::enable_shared_from_this<State> {
  State(asio::io_context& context, sdbus::IConnection& connection, std::function<void()> onFailure)
      : context(context),
        connection(connection),
        descriptor(context),
        timer(context),
        onFailure(std::move(onFailure)) {}

  asio::io_context& context;
  sdbus::IConnection& connection;
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  std::function<void()> onFailure;
  bool active = true;
  bool turnPosted = false;
  bool readArmed = false;
  bool writeArmed = false;
  std::uint64_t timerGeneration = 0;

  void kick() {
    if (!active || turnPosted) return;
    turnPosted = true;
    asio::post(context, [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->turnPosted = false;
        self->turn();
      }
    });
  }

  void turn() {
    if (!active) return;
    try {
      while (active && connection.processPendingRequest()) {
      }
      if (!active) return;
      arm(connection.getEventLoopPollData());
    } catch (const sdbus::Error&) {
      fail();
    }
  }

  void arm(const sdbus::IConnection::PollData& poll) {
    if (!descriptor.is_open()) descriptor.assign(poll.fd);
    auto weak = weak_from_this();
    if (!readArmed) {
      readArmed = true;
      descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const asio::error_code& error) {
        auto self = weak.lock();
        if (!self) return;
        self->readArmed = false;
        if (!error) self->turn();
      });
    }
    if ((poll.events & POLLOUT) && !writeArmed) {
      writeArmed = true;
      descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [weak](const asio::error_code& error) {
        auto self = weak.lock();
        if (!self) return;
        self->writeArmed = false;
        if (!error) self->turn();
      });
    }
    const std::uint64_t generation = ++timerGeneration;
    auto timeout = poll.getRelativeTimeout();
    if (!timeout) {
      timer.cancel();
      return;
    }
    timer.expires_after(*timeout);
    timer.async_wait([weak, generation](const asio::error_code& error) {
      auto self = weak.lock();
      if (!self || error || generation != self->timerGeneration) return;
      self->turn();
    });
  }

  void fail() {
    if (!active) return;
    stop();
    asio::post(context, [callback = onFailure] { callback(); });
  }

  void stop() {
    active = false;
    timer.cancel();
    if (descriptor.is_open()) {
      asio::error_code ignored;
      descriptor.cancel(ignored);
      // The connection owns the fd and closes it itself.
      descriptor.release();
    }
  }
};

BusPump::BusPump(asio::io_context& context, sdbus::IConnection& connection, std::function<void()> onFailure)
    : state_(std::make_shared<State>(context, connection, std::move(onFailure))) {
  state_->kick();
}

BusPump::~BusPump() { state_->stop(); }

void BusPump::kick() { state_->kick(); }

}  // namespace nearby::bluez
