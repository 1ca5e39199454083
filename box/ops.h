// What the files of the emulated box share inside the model: the command
// set's row type, the result of a command, the context of a run, and the
// small helpers and limits of the frames.  Not part of the model's
// interface (that is box/box.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "box/box.h"

namespace talvo_box {

// One row of the command set (box/opcodes.cpp).  Argument layout after the
// opcode: B byte, W word (high byte first), K the 64 bytes of a program
// page, U the 6 bytes of the user id, S the data block of a bitstream,
// whose length follows from the word before it (a bit count, rounded up to
// whole bytes).  `run` carries the command out; the link commands (ping,
// rate, reset) and the learning commands are carried out by the frame
// handling before any row is run, and their rows refuse to run inside a
// sequence.
struct Box::OpInfo {
  const char* name;
  const char* args;
  void (Box::*run)(Call& c);
};

// The answer a command builds: 'A', 'D' with data, or 'N' with a code,
// and how long the box is busy carrying it out.
struct Box::Result {
  uint8_t letter = 'A';  // 'A', 'D' or 'N'
  uint8_t code = 0;
  size_t n = 0;
  uint8_t data[416];
  uint64_t duration_us = 0;
  void Refuse(uint8_t c) {
    letter = 'N';
    code = c;
    n = 0;
  }
  void Byte(uint8_t v) {
    letter = 'D';
    data[n++] = v;
  }
  void Word16(uint32_t v) {
    Byte(static_cast<uint8_t>(v >> 8));
    Byte(static_cast<uint8_t>(v));
  }
  void Text(const std::string& s, size_t len) {
    for (size_t i = 0; i < len; ++i) Byte(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  }
};

// A run of commands: one frame, or the sequences it executes.
struct Box::RunCtx {
  int depth = 0;
  uint32_t steps = 0;
  bool in_sequence = false;
  std::map<uint32_t, uint32_t> jumps;  // (sequence << 16 | step) -> times taken
};

// One command being carried out: its opcode and arguments, when its frame
// ended, the socket it works on, and where its answer goes.
struct Box::Call {
  uint8_t op;
  const uint8_t* a;  // the arguments, after the opcode
  uint64_t t;
  HiState& h;  // the selected socket
  RunCtx& ctx;
  Result& r;
};

// Bytes of the fixed part of a layout; *block is set when a data block follows.
size_t FixedLength(const char* args, bool* block);

inline uint8_t Sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

inline uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint64_t ByteUs(uint32_t rate) { return 10'000'000ull / rate; }

inline constexpr uint32_t kOutDefaultBytes = 1024;
inline constexpr uint32_t kOutMaxBytes = 8192;
inline constexpr uint32_t kInDefaultBytes = 400;
inline constexpr uint32_t kInMaxBytes = 400;
inline constexpr size_t kSequenceMemory = 4096;
inline constexpr uint32_t kStepUs = 50;
inline constexpr uint32_t kMaxSteps = 10000;
inline constexpr int kMaxDepth = 4;
inline constexpr size_t kTxCapacity = 16384;

inline constexpr uint8_t kAsciiFrameMode[] = {'@', '6', '5', '5', '0', '%', '1', '\r'};
inline constexpr uint8_t kAsciiTerminalMode[] = {'@', '6', '5', '5', '0', '%', '0', '\r'};

}  // namespace talvo_box
