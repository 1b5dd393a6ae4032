#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app/input_reader.hpp"
#include "common/anchor.hpp"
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

  // The most lines one command can cause: its response, one "onNearbyState" and one
  // "onNearbyLost" for each device a radio holds (64).
  static constexpr std::int64_t commandLines = 66;
  // A bound on their bytes; the longest of them, a loss, is about 100 bytes.
  static constexpr std::int64_t commandBytes = commandLines * 256;

  // One read result: frames, decodes and executes its lines in order. A read failure, end of
  // input, or a framing or decoding failure shuts the process down. One step executes at most
  // one batch of lines (NearbyHelperWire::maximumBatch), and a line only while the output has
  // room for everything it may cause; otherwise the rest of the chunk waits and this returns
  // false. True once the result is completely handled.
  bool handleInput(const ReadResult& result);
  // Goes on with the lines that waited (for room, or for a step of their own); true once none
  // is left.
  bool resumeInput();
  // Blocks until the output has room for a command, or has ended (then false); returns at once
  // while there is room. Called by the reader between handleInput or resumeInput returning
  // false and the next resumeInput: the writer makes room on its own thread while the main
  // thread goes on serving the radio.
  bool waitForOutputRoom() const;
  // SIGTERM and SIGINT: close the radio and exit with status 0, writing nothing more.
  void handleSignal();
  // Carries out one decoded command and answers it.
  void execute(const NearbyHelperWire::Command& command);
  // The single orderly end: marks the program closed (so the closing radio's events are not
  // written), closes the radio, then has the writer exit with `code`, after flushing or at once.
  // `reason` says why, for a code other than 0 (reported only when the writer was told how).
  void shutdown(std::int32_t code, bool flush, std::string_view reason = {});

  bool closed() const { return closed_; }
  const NearbyHelperOutput& output() const { return output_; }

  // The event callback handed to each radio: names the event in the field map and writes it.
  // It refers to this program only while it lives, so an event raised after the program is gone
  // is dropped.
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
  // The current batch of the chunk's lines; those from nextLine_ on are not executed yet.
  std::vector<Bytes> chunkLines_;
  std::size_t nextLine_ = 0;
  bool closed_ = false;
  Anchor<NearbyHelperProgram> anchor_{*this};
};

}  // namespace nearby
