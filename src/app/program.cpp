#include "app/program.hpp"

#include <cstring>
#include <string>
#include <variant>

#include "common/uuid.hpp"
#include "packet/nearby_packet.hpp"
#include "radio/radio_context.hpp"

namespace nearby {
namespace {

// "respond" hands the parent's payload to the radio as a proof.
static_assert(NearbyHelperWire::maximumPayloadBytes == NearbyPacket::maximumProofBytes,
              "a payload must fit one response message");

using NearbyHelperWire::Command;
using NearbyHelperWire::Method;

JsonObject carriedOut(std::int64_t id, Json result) {
  return {{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

JsonObject invalidToken(std::int64_t id) { return {{"id", id}, {"ok", false}, {"error", "invalid-token"}}; }

}  // namespace

NearbyHelperProgram::NearbyHelperProgram(MainLoop& loop, ble::Platform& platform, NearbyHelperOutput::Options output,
                                         SecureRandom random)
    : loop_(loop), platform_(platform), random_(std::move(random)), output_(std::move(output)) {}

NearbyHelperProgram::~NearbyHelperProgram() {
  // Expire the anchor before the radio goes, so nothing it raises while going can reach us.
  anchor_.release();
}

bool NearbyHelperProgram::handleInput(const ReadResult& result) {
  if (result.count < 0) {
    shutdown(1, false, "reading standard input failed: " + std::string(std::strerror(result.error)));
    return true;
  }
  if (closed_) return true;
  if (result.bytes.empty()) {
    shutdown(0, true);
    return true;
  }
  auto lines = lines_.receive(result.bytes);
  if (std::holds_alternative<NearbyHelperWire::Failure>(lines)) {
    shutdown(1, false, lines_.failure());
    return true;
  }
  chunkLines_ = std::move(std::get<std::vector<Bytes>>(lines));
  nextLine_ = 0;
  return resumeInput();
}

bool NearbyHelperProgram::resumeInput() {
  // The writer starts on the chunk's answers when this step ends, or when it waits for room.
  output_.holdWakes();
  struct Release {
    NearbyHelperOutput& output;
    ~Release() { output.releaseWakes(); }
  } release{output_};
  while (nextLine_ < chunkLines_.size() && !closed_) {
    // Waiting here, not refusing the answer later, is what lets a parent that keeps reading
    // receive every line however fast it writes.
    if (!output_.hasRoom(commandLines, commandBytes)) return false;
    std::string why;
    auto number = lines_.lineNumbers()[nextLine_];
    auto decoded = NearbyHelperWire::command(chunkLines_[nextLine_++], &why);
    if (std::holds_alternative<NearbyHelperWire::Failure>(decoded)) {
      shutdown(1, false, "line " + std::to_string(number) + ": " + why);
      break;
    }
    execute(std::get<Command>(decoded));
  }
  chunkLines_.clear();
  nextLine_ = 0;
  if (closed_ || !lines_.carrying()) return true;
  // The chunk holds more lines than one step takes: the next batch runs in a step of its own,
  // so that the radio's callbacks and timers are served in between.
  chunkLines_ = lines_.next();
  return false;
}

bool NearbyHelperProgram::waitForOutputRoom() const { return output_.waitForRoom(commandLines, commandBytes); }

void NearbyHelperProgram::handleSignal() { shutdown(0, false); }

void NearbyHelperProgram::execute(const Command& command) {
  if (command.method == Method::open) {
    // The old radio's closing events go out, with its token, before this response.
    if (radio_) radio_->close();
    if (closed_) return;
    radio_ = std::make_unique<NearbyAppleRadio>(Uuid::random(random_), true, eventCallback(),
                                                RadioContext{loop_, platform_, random_});
    deliver(carriedOut(command.id, radio_->token()));
    return;
  }
  if (!radio_ || command.token != radio_->token()) {
    deliver(invalidToken(command.id));
    return;
  }
  Json result;
  switch (command.method) {
    case Method::configure:
      radio_->configure(*command.advertise, *command.scan);
      result = true;
      break;
    case Method::respond: result = radio_->respond(*command.requestId, command.payload); break;
    case Method::close:
      radio_->close();
      // A failed event delivery inside close may have shut down and taken the radio already.
      radio_.reset();
      result = nullptr;
      break;
    case Method::open: break;
  }
  if (closed_) return;
  deliver(carriedOut(command.id, std::move(result)));
}

void NearbyHelperProgram::shutdown(std::int32_t code, bool flush, std::string_view reason) {
  if (!closed_) {
    closed_ = true;
    if (radio_) {
      radio_->close();
      retire(std::move(radio_));
    }
  }
  output_.finish(code, flush, reason);
}

void NearbyHelperProgram::deliver(const JsonObject& object) {
  if (closed_) return;
  if (output_.send(object)) return;
  if (!NearbyHelperOutput::serialise(object)) {
    shutdown(1, false, "an answer or event could not be written as JSON");
    return;
  }
  auto backlog = output_.backlog();
  shutdown(1, false,
           "the output queue was full: " + std::to_string(backlog.records) + " lines (" +
               std::to_string(backlog.bytes) + " bytes) waited to be written when an " +
               (object.contains("event") ? "event" : "answer") + " came (the parent reads too slowly)");
}

EmitCallback NearbyHelperProgram::eventCallback() {
  return anchor_.guard([](NearbyHelperProgram& self, const std::string& name, JsonObject fields) {
    fields["event"] = name;
    self.deliver(fields);
  });
}

void NearbyHelperProgram::retire(std::unique_ptr<NearbyAppleRadio> radio) {
  loop_.post([radio = std::shared_ptr<NearbyAppleRadio>(std::move(radio))] {});
}

}  // namespace nearby
