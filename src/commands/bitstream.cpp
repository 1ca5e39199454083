// Bitstreams and the box's transfer buffers.  A bitstream is a
// BitstreamRecord in the caller's memory: header values and the address of
// a block of (BlockSize + 7) / 8 bytes.  Header and block go to the box in
// one frame, however long; the frame store holds the largest block whole.
#include "commands/engine.h"

namespace tlv {

namespace {

intptr_t Ptr(const void* p) { return reinterpret_cast<intptr_t>(p); }

// The box needs time to take a long block before it acknowledges.
constexpr uint16_t kBitstreamWaitMs = 3000;

constexpr CommandRow kSetOutputBitStream{.name = "SetOutputBitStream",
                                         .opcode = 98,
                                         .send = {{Send::RecByte1, 0},
                                                  {Send::RecWord1, 0},
                                                  {Send::RecWord2, 0},
                                                  {Send::RecByte2, 0},
                                                  {Send::RecBlockSize, 0},
                                                  {Send::RecBlock, 0}},
                                         .wait = Wait::Fixed,
                                         .wait_ms = kBitstreamWaitMs};
// The pin exports share this row and differ only in the opcode.
constexpr CommandRow kPinBitstream{.name = "SendPinBitstream",
                                   .opcode = 99,
                                   .send = {{Send::RecWord1, 0}, {Send::RecBlockSize, 0}, {Send::RecBlock, 0}},
                                   .wait = Wait::Fixed,
                                   .wait_ms = kBitstreamWaitMs};
constexpr CommandRow kClearOutputBuffer{.name = "ClearOutputBuffer", .opcode = 97};
constexpr CommandRow kAllocateOutputBuffer{.name = "AllocateOutputBuffer", .opcode = 138, .send = {W(0)}};
constexpr CommandRow kAllocateInputBuffer{.name = "AllocateInputBuffer", .opcode = 147, .send = {W(0)}};
constexpr CommandRow kClearInputBuffer{.name = "ClearInputBuffer", .opcode = 145};

}  // namespace

BitstreamRecord* Driver::BuildBitstream(BitstreamRecord* stream, int b1, int w1, int w2, int b2, int block_size,
                                        const unsigned char* block) {
  // An address the process cannot write is handed back untouched.
  if (plat.IsBadWritePtr(stream, sizeof(BitstreamRecord)) != 0) return stream;
  stream->Byte1 = static_cast<unsigned char>(b1);
  stream->Word1 = static_cast<unsigned short>(w1);
  stream->Word2 = static_cast<unsigned short>(w2);
  stream->Byte2 = static_cast<unsigned char>(b2);
  stream->BlockSize = static_cast<unsigned short>(block_size);
  stream->Data = const_cast<unsigned char*>(block);
  return stream;
}

unsigned short Driver::ExtractBitstreamBlockSize(const BitstreamRecord* stream) {
  if (plat.IsBadReadPtr(stream, sizeof(BitstreamRecord)) != 0) return 0;
  return stream->BlockSize;
}

int Driver::SetOutputBitStream(const BitstreamRecord* stream) {
  const intptr_t args[] = {Ptr(stream)};
  return RunCommand(kSetOutputBitStream, args);
}

int Driver::SendPinBitstream(int opcode, const BitstreamRecord* stream) {
  CommandRow row = kPinBitstream;
  row.opcode = static_cast<uint8_t>(opcode);
  const intptr_t args[] = {Ptr(stream)};
  return RunCommand(row, args);
}

int Driver::SetPin3DataOutputBitStream(const BitstreamRecord* stream) { return SendPinBitstream(99, stream); }
int Driver::SetPin3TimingDataOutputBS(const BitstreamRecord* stream) { return SendPinBitstream(103, stream); }
int Driver::SetPin4DataOutputBitStream(const BitstreamRecord* stream) { return SendPinBitstream(104, stream); }
int Driver::SetPin3DataOutputBitStreamDiv1(const BitstreamRecord* stream) { return SendPinBitstream(105, stream); }
int Driver::SetPin4DataOutputBitStreamDiv1(const BitstreamRecord* stream) { return SendPinBitstream(106, stream); }
int Driver::SetPin4TimingDataOutputBS(const BitstreamRecord* stream) { return SendPinBitstream(109, stream); }

int Driver::ClearOutputBuffer() { return RunCommand(kClearOutputBuffer, nullptr); }

int Driver::AllocateOutputBuffer(int w1) {
  const intptr_t args[] = {w1};
  return RunCommand(kAllocateOutputBuffer, args);
}

int Driver::AllocateInputBuffer(int w1) {
  const intptr_t args[] = {w1};
  return RunCommand(kAllocateInputBuffer, args);
}

int Driver::ClearInputBuffer() { return RunCommand(kClearInputBuffer, nullptr); }

}  // namespace tlv
