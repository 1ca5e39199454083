// The one transaction engine that every device command row runs through.
#include "commands/engine.h"

#include <cstring>

namespace tlv {

namespace {

uint16_t ReadU16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

const uint8_t* RecordBytes(intptr_t arg) { return reinterpret_cast<const uint8_t*>(arg); }

// The record's fields, read without assuming alignment.
struct RecordView {
  const uint8_t* raw;
  uint8_t Byte1() const { return raw[offsetof(BitstreamRecord, Byte1)]; }
  uint16_t Word1() const { return ReadU16(raw + offsetof(BitstreamRecord, Word1)); }
  uint16_t Word2() const { return ReadU16(raw + offsetof(BitstreamRecord, Word2)); }
  uint8_t Byte2() const { return raw[offsetof(BitstreamRecord, Byte2)]; }
  uint16_t BlockSize() const { return ReadU16(raw + offsetof(BitstreamRecord, BlockSize)); }
  unsigned char* Data() const {
    unsigned char* p;
    std::memcpy(&p, raw + offsetof(BitstreamRecord, Data), sizeof p);
    return p;
  }
};

int BlockBytes(uint16_t bits) { return (static_cast<int>(bits) + 7) / 8; }

// Lets a frame of 499 bytes or more leave the port before the reply's
// transmit check starts: at most the frame's wire time at the port's rate
// (10 bits a byte) and one second more.  The hosts' writes return only once
// the bytes have left, so there this finds the queue empty at once; it still
// covers a port whose write returns early (the Win32s route).  Stores
// nothing: the reply's own transmit check judges a queue still not empty.
void WaitLongFrameSent(Driver& d) {
  const uint32_t rate = d.PortDcb.BaudRate >= 1200 ? d.PortDcb.BaudRate : 1200;
  (void)d.AwaitOutputSent(static_cast<uint32_t>(d.FrameLength) * 10000u / rate + timing::kLongFrameExtraMs);
}

// Whether the row would read from or write into memory the caller did not
// give: a null argument of a text, block, record or result step, or a
// record whose block is null although the frame carries block bytes (or,
// for a reply, although the box's data go there).
bool MissingMemory(const CommandRow& row, const intptr_t* args) {
  for (const SendStep& s : row.send) {
    if (s.kind == Send::End) break;
    switch (s.kind) {
      case Send::B:
      case Send::W:
      case Send::Bool:
      case Send::Swap:
      case Send::End: break;
      case Send::RecBlock: {
        if (args[s.arg] == 0) return true;
        const RecordView r{RecordBytes(args[s.arg])};
        if (BlockBytes(r.BlockSize()) > 0 && r.Data() == nullptr) return true;
        break;
      }
      default:  // a text, a block or a record field
        if (args[s.arg] == 0) return true;
        break;
    }
  }
  if (row.data) {
    for (const ReplyStep& s : row.reply) {
      if (s.kind == Reply::End) break;
      if (args[s.arg] == 0) return true;
      if (s.kind == Reply::RecBlock && RecordView{RecordBytes(args[s.arg])}.Data() == nullptr) return true;
    }
  }
  return row.effect == Effect::DriverVersion && args[4] == 0;
}

}  // namespace

int Driver::RunCommand(const CommandRow& row, const intptr_t* args) {
  if (!EnsureLoggedIn()) return 0;
  // A missing input or output is refused before the frame is begun, so
  // that no frame is made up from memory the caller did not give and no
  // reply is lost into it.  Without a login the export fails with 205 as
  // every device export does.
  if (MissingMemory(row, args)) return SetErrorCode(TALVO_ERR_BAD_ARGUMENT);

  // Bytes that are not the answer to this frame (stray bytes, or the late
  // rest of a reply given up on) must not be read as its reply: they are
  // dropped here, by the same rules with logging on and off (with logging
  // on they are written to the log as extra characters).
  SettleLine();
  ReplyOpen = false;
  const int result = RunTransaction(row, args);
  if (ReplyOpen) {
    LineUnsettled = true;
    UnsettledSince = plat.GetTickCount();
    ReplyOpen = false;
  }
  return result;
}

int Driver::RunTransaction(const CommandRow& row, const intptr_t* args) {
  BeginCommand((row.append_opcode != 0 && AppendMode == 1) ? row.append_opcode : row.opcode);
  for (const SendStep& s : row.send) {
    if (s.kind == Send::End) break;
    const intptr_t a = args[s.arg];
    const int v = static_cast<int>(a);
    switch (s.kind) {
      case Send::B: SendByte(v); break;
      case Send::W: SendWord(v); break;
      case Send::Bool: SendByte(v != 0 ? 1 : 0); break;
      case Send::Swap: SendByte(v == 0 ? 1 : v == 1 ? 0 : v); break;
      case Send::Text6: SendText(reinterpret_cast<const char*>(a), 6); break;
      case Send::Block64: SendBlock(reinterpret_cast<const uint8_t*>(a), 64); break;
      case Send::RecByte1: SendByte(RecordView{RecordBytes(a)}.Byte1()); break;
      case Send::RecWord1: SendWord(RecordView{RecordBytes(a)}.Word1()); break;
      case Send::RecWord2: SendWord(RecordView{RecordBytes(a)}.Word2()); break;
      case Send::RecByte2: SendByte(RecordView{RecordBytes(a)}.Byte2()); break;
      case Send::RecBlockSize: SendWord(RecordView{RecordBytes(a)}.BlockSize()); break;
      case Send::RecBlock: {
        const RecordView r{RecordBytes(a)};
        const int n = BlockBytes(r.BlockSize());
        if (n > 0) SendBlock(r.Data(), n);
        break;
      }
      case Send::End: break;
    }
  }
  if (!EndCommand()) return 0;
  ReplyOpen = true;

  // A frame that reaches the protocol's 499 bytes (a long bitstream) can be
  // on the wire for seconds, longer than the reply's transmit check allows:
  // let it leave the port first, so that the wait for the box starts once
  // the box has all of it.  Frames of up to 498 bytes are not affected.
  if (FrameLength >= kFrameLimit) WaitLongFrameSent(*this);

  if (row.wait == Wait::Fixed) {
    (void)WaitForInput(row.wait_ms);
  } else if (row.wait == Wait::AtLeastInitial) {
    (void)WaitForInput(InitialTimeoutMs > row.wait_ms ? InitialTimeoutMs : row.wait_ms);
  }

  if (!row.data) {
    if (!ExpectAck()) return 0;
  } else {
    if (!ExpectData()) return 0;
    const auto fail = [&]() { return row.direct_store ? StorePendingDirect() : SetErrorCode(Link.PendingCode); };
    for (const ReplyStep& s : row.reply) {
      if (s.kind == Reply::End) break;
      if (row.pace_ms != 0) (void)WaitForInput(row.pace_ms);
      const intptr_t a = args[s.arg];
      switch (s.kind) {
        case Reply::Byte:
          if (!ReceiveByte(reinterpret_cast<uint8_t*>(a))) return fail();
          break;
        case Reply::Block:
          if (!ReceiveBlock(reinterpret_cast<uint8_t*>(a), s.count)) return fail();
          break;
        case Reply::Text:
          if (!ReceiveText(reinterpret_cast<char*>(a), s.count)) return fail();
          break;
        case Reply::Flag:
          if (!ReceiveFlag(reinterpret_cast<int*>(a))) return 0;
          break;
        case Reply::FlagInverted: {
          int v = 0;
          if (!ReceiveFlag(&v)) return 0;
          *reinterpret_cast<int*>(a) = (v == 0) ? 1 : 0;
          break;
        }
        case Reply::WordInRange: {
          // The received value is stored also when it is out of range.
          uint16_t v = ReadU16(reinterpret_cast<const void*>(a));
          const int ok = ReceiveWordInRange(&v, s.lo, s.hi);
          std::memcpy(reinterpret_cast<void*>(a), &v, 2);
          if (!ok) return fail();
          break;
        }
        case Reply::RecBlockSize: {
          uint8_t* field = reinterpret_cast<uint8_t*>(a) + offsetof(BitstreamRecord, BlockSize);
          uint16_t v = ReadU16(field);
          const int ok = ReceiveWordInRange(&v, s.lo, s.hi);
          std::memcpy(field, &v, 2);
          if (!ok) return fail();
          break;
        }
        case Reply::RecBlock: {
          const RecordView r{RecordBytes(a)};
          const int n = BlockBytes(r.BlockSize());
          if (n > 0 && !ReceiveBlock(r.Data(), n)) return fail();
          break;
        }
        case Reply::End: break;
      }
    }
    if (row.pace_ms != 0) (void)WaitForInput(row.pace_ms);
    if (!FinishReply()) return 0;
  }

  switch (row.effect) {
    case Effect::None: break;
    case Effect::SetInitialTimeout:
      InitialTimeoutMs = 2u * (static_cast<uint32_t>(args[0]) & 0xFFFFu);
      break;
    case Effect::ClearInitialTimeout: InitialTimeoutMs = 0; break;
    case Effect::ResetDelay: Delay(timing::kResetDelayMs); break;
    case Effect::DriverVersion: std::memcpy(reinterpret_cast<char*>(args[4]), kDriverVersion, sizeof kDriverVersion); break;
  }
  return 1;
}

}  // namespace tlv
