#pragma once

#include <cstdint>
#include <memory>

#include "app/input_reader.hpp"
#include "common/json.hpp"
#include "common/secure_random.hpp"
#include "control/nearby_helper_output.hpp"
#include "control/nearby_helper_wire.hpp"
#include "loop/main_loop.hpp"
#include "platform/ble.hpp"
#include "radio/nearby_apple_radio.hpp"

namespace nearby {

// The one program object of the process: turns input into commands, carries them out against
// at most one radio, answers each with one response line and writes the radio's events.
// Main thread only; the loop and the platform outlive it.
class NearbyHelperProgram {
 public:
  // `random` makes the radios' tokens, owners, ids and challenges: the kernel's secure source in
  // the process, a seeded one on virtual time.
  NearbyHelperProgram(MainLoop& loop, ble::Platform& platform, NearbyHelperOutput::Options output = {},
                      SecureRandom random = fillSecureRandom);
  ~NearbyHelperProgram();
  NearbyHelperProgram(const NearbyHelperProgram&) = delete;
  NearbyHelperProgram& operator=(const NearbyHelperProgram&) = delete;

  // One read result: frames, decodes and executes its lines in order. A read failure, end of
  // input, or a framing or decoding failure shuts the process down.
  void handleInput(const ReadResult& result);
  // SIGTERM and SIGINT: close the radio and exit with status 0, writing nothing more.
  void handleSignal();
  // Carries out one decoded command and answers it.
  void execute(const NearbyHelperWire::Command& command);
  // The single orderly end: marks the program closed (so the closing radio's events are not
  // written), closes the radio, then has the writer exit with `code`, after flushing or at once.
  void shutdown(std::int32_t code, bool flush);

  bool closed() const { return closed_; }

  // The event callback handed to each radio: names the event in the field map and writes it.
  // It refers to this program through a handle that expires with it, so an event raised after
  // the program is gone is dropped.
  EmitCallback eventCallback();

 private:
  // Writes one response or event; a line the writer refuses ends the process with status 1.
  void deliver(const JsonObject& object);
  // Drops a closed radio on the next loop turn: shutdown may run inside one of the radio's own
  // callbacks, which must not find their radio destroyed when they resume.
  void retire(std::unique_ptr<NearbyAppleRadio> radio);

  MainLoop& loop_;
  ble::Platform& platform_;
  SecureRandom random_;
  NearbyHelperOutput output_;
  std::unique_ptr<NearbyAppleRadio> radio_;
  NearbyHelperWire::Lines lines_;
  bool closed_ = false;
  std::shared_ptr<NearbyHelperProgram*> handle_;
};

}  // namespace nearby
