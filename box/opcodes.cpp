// The command set of the emulated box: one row per opcode with its name,
// its argument layout (box/ops.h) and the handler that carries it out, as
// src/driver/exports.list gives them (box_ops.inc is written from it).  A
// new command is its row there and one handler in the file of its family.
#include <array>

#include "box/ops.h"

namespace talvo_box {

const Box::OpInfo* Box::Info(uint8_t op) {
  struct Row {
    uint8_t op;
    OpInfo info;
  };
  static const Row kRows[] = {
#include "box_ops.inc"
  };
  static const auto table = [] {
    std::array<OpInfo, 256> t{};
    for (const Row& row : kRows) t[row.op] = row.info;
    return t;
  }();
  return table[op].name != nullptr ? &table[op] : nullptr;
}

// Adds up the argument bytes whose number the layout alone decides. "BWWBWS" of opcode 98 gives 1
// + 2 + 2 + 1 + 2 = 8 and sets *block; an empty layout gives 0.
size_t FixedLength(const char* args, bool* block) {
  size_t n = 0;
  *block = false;
  for (const char* p = args; *p != 0; ++p) {
    switch (*p) {
      case 'B': n += 1; break;
      case 'W': n += 2; break;
      case 'K': n += 64; break;
      case 'U': n += 6; break;
      // The data block adds nothing to n, because its size is known only from the frame itself. In
      // a layout 'S' has to come last and directly after a 'W', since FrameLength takes the last
      // two fixed bytes as the bit count.
      case 'S': *block = true; break;
      // A letter without a case counts as no bytes, and Describe prints nothing for it either, so
      // a new letter needs a case in both.
      default: break;
    }
  }
  return n;
}

// Needs at least one byte in f, as the opcode is read without looking at avail. A result of 0
// means either an unknown opcode or too few bytes to tell the length; a caller that must know
// which can ask Info.
size_t Box::FrameLength(const uint8_t* f, size_t avail) {
  const OpInfo* info = Info(f[0]);
  if (info == nullptr) return 0;
  bool block = false;
  const size_t fixed = FixedLength(info->args, &block);
  // The 2 stands for the opcode and one byte after the arguments: opcode 86 with its single word
  // makes a frame of 4 bytes.
  size_t len = 2 + fixed;
  if (block) {
    // The bit count ends at f[fixed], so opcode and fixed part must be there before it can be
    // read: 9 bytes for opcode 98. Layouts without a block get their length from the opcode alone.
    if (avail < 1 + fixed) return 0;
    // Arguments start at f[1], so the last fixed word lies at f[fixed - 1] and f[fixed], high byte
    // first. For "WWS" fixed is 4 and the count is in f[3] and f[4]; 12 bits need 2 bytes, which
    // makes 2 + 4 + 2 = 8. In 32 bits the rounding cannot wrap, and the largest count, 65535,
    // gives 8192 bytes.
    const uint32_t bits = (static_cast<uint32_t>(f[fixed - 1]) << 8) | f[fixed];
    len += (bits + 7) / 8;
  }
  return len;
}

// Gives null for an opcode without a row, so the result must be tested before it is printed. The
// names are string literals and are not to be freed.
const char* Box::OpcodeName(uint8_t opcode) {
  const OpInfo* i = Info(opcode);
  return i != nullptr ? i->name : nullptr;
}

}  // namespace talvo_box
