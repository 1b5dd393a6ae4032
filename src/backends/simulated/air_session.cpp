#include "backends/simulated/air_session.hpp"

#include <span>
#include <utility>

namespace nearby::sim {

AirSession::AirSession(SessionId id, LoopSockets& sockets, Socket socket, WeakRef<AirSessionOwner> owner)
    : id_(id), sockets_(sockets), socket_(std::move(socket)), owner_(std::move(owner)) {}

AirSession::~AirSession() {
  asio::error_code ignored;
  socket_.close(ignored);
}

void AirSession::start() {
  connected_ = true;
  readMore();
  writeMore();
}

void AirSession::dial(const std::string& path) {
  asio::error_code error;
  if (!socket_.is_open()) socket_.open(asio::local::stream_protocol(), error);
  if (error) return failLater();
  socket_.async_connect(asio::local::stream_protocol::endpoint(path),
                        onLoop(sockets_, [self = shared_from_this()](const asio::error_code& result) {
                          if (self->closed_) return;
                          if (result) return self->fail(result == asio::error::connection_refused);
                          self->start();
                        }));
}

void AirSession::send(const air::Message& message) {
  if (closed_ || failing_) return;
  auto frame = air::encode(message);
  if (!frame || queuedBytes_ + frame->size() > maximumQueuedBytes) return failLater();
  queuedBytes_ += frame->size();
  queue_.push_back(std::move(*frame));
  writeMore();
}

void AirSession::close() {
  // The queue stays until the session goes: a write in progress still refers to its front.
  closed_ = true;
  asio::error_code ignored;
  socket_.close(ignored);
}

void AirSession::readMore() {
  socket_.async_read_some(
      asio::buffer(readBuffer_),
      onLoop(sockets_, [self = shared_from_this()](const asio::error_code& error, std::size_t count) {
        if (self->closed_) return;
        if (error) return self->fail(false);
        auto messages = self->reader_.receive(std::span(self->readBuffer_.data(), count));
        if (!messages) return self->fail(false);
        for (auto& message : *messages) {
          auto* owner = self->owner_.get();
          if (!owner) return self->close();
          owner->received(*self, std::move(message));
          // The owner may have ended the session over what it just read.
          if (self->closed_) return;
        }
        self->readMore();
      }));
}

void AirSession::writeMore() {
  if (!connected_ || writing_ || closed_ || queue_.empty()) return;
  writing_ = true;
  asio::async_write(socket_, asio::buffer(queue_.front()),
                    onLoop(sockets_, [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                      self->writing_ = false;
                      if (self->closed_) return;
                      if (error) return self->fail(false);
                      self->queuedBytes_ -= self->queue_.front().size();
                      self->queue_.pop_front();
                      self->writeMore();
                    }));
}

void AirSession::fail(bool refused) {
  if (closed_) return;
  close();
  if (auto* owner = owner_.get()) owner->ended(*this, refused);
}

void AirSession::failLater() {
  // Nothing more is queued. Posted so that the owner, which may be in the middle of a call on this session, sees the
  // end as a separate event.
  failing_ = true;
  asio::post(socket_.get_executor(), onLoop(sockets_, [self = shared_from_this()] { self->fail(false); }));
}

}  // namespace nearby::sim
