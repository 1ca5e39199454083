// Device commands as data.  Each export is one row: opcode, argument steps,
// the wait after the frame, the reply steps and the effect.  RunCommand
// carries a row out with the export's arguments, as one transaction:
//   EnsureLoggedIn, BeginCommand, arguments, EndCommand, [WaitForInput],
//   ExpectAck | ExpectData + reply steps + FinishReply, effect.
#pragma once

#include <cstdint>

#include "driver/driver.h"

namespace tlv {

// An argument step takes the export's argument number `arg`.
enum class Send : uint8_t {
  End,           // no more steps
  B,             // low 8 bits
  W,             // low 16 bits, high byte first
  Bool,          // 0 when the argument is 0, else 1
  Swap,          // 1 for 0, 0 for 1, the argument itself otherwise (whole 32 bits compared); low 8 bits sent
  Text6,         // 6 bytes of the NUL-terminated string the argument points to
  Block64,       // the 64 bytes the argument points to
  RecByte1,      // fields of the BitstreamRecord the argument points to
  RecWord1,
  RecWord2,
  RecByte2,
  RecBlockSize,
  RecBlock,      // (BlockSize + 7) / 8 bytes at Data
};

enum class Reply : uint8_t {
  End,
  Byte,           // one byte into (unsigned char*)arg
  Block,          // `count` bytes into (unsigned char*)arg
  Text,           // a text of `count` bytes into (char*)arg (count + 1 bytes written at most)
  Flag,           // 0/1 into (int*)arg, else TALVO_ERR_OUT_OF_RANGE
  FlagInverted,   // 0/1 inverted into (int*)arg, else TALVO_ERR_OUT_OF_RANGE
  WordInRange,    // (unsigned short*)arg within lo..hi, else TALVO_ERR_OUT_OF_RANGE; the value stays stored
  RecBlockSize,   // the record's BlockSize within lo..hi; the value stays stored
  RecBlock,       // (BlockSize + 7) / 8 bytes into the record's Data
};

enum class Wait : uint8_t {
  None,
  Fixed,           // WaitForInput(ms)
  AtLeastInitial,  // WaitForInput(max(ms, InitialTimeoutMs))
};

enum class Effect : uint8_t {
  None,
  SetInitialTimeout,    // InitialTimeoutMs = 2 * (arg0 & 0xFFFF)
  ClearInitialTimeout,  // InitialTimeoutMs = 0
  ResetDelay,           // Delay(3000) after the acknowledgement
  DriverVersion,        // copy the driver version text into (char*)arg4
};

struct SendStep {
  Send kind = Send::End;
  uint8_t arg = 0;
};

struct ReplyStep {
  Reply kind = Reply::End;
  uint8_t arg = 0;
  uint16_t count = 0;
  uint16_t lo = 0, hi = 0;
};

struct CommandRow {
  // Defaults let a row name only what it uses (designated initializers).
  uint8_t opcode = 0;
  uint8_t append_opcode = 0;  // sent instead of opcode while AppendMode is 1 (0: none)
  SendStep send[12] = {};
  Wait wait = Wait::None;
  uint16_t wait_ms = 0;
  bool data = false;          // data reply (else acknowledgement)
  ReplyStep reply[5] = {};
  uint16_t pace_ms = 0;       // WaitForInput before every reply step and the checksum (0: none)
  bool direct_store = false;  // a failed Byte/Block/Text/Word step copies PendingCode into LastError directly
  Effect effect = Effect::None;
};

// Builders that keep the tables readable.
constexpr SendStep B(uint8_t arg) { return {Send::B, arg}; }
constexpr SendStep W(uint8_t arg) { return {Send::W, arg}; }

}  // namespace tlv
