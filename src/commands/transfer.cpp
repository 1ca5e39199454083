// Data transfer, timing and comparison: starting and stopping the box's
// transfers and reading back what they produced.  The input exports have an
// append form, which is the plain export run with AppendMode set.
#include "commands/engine.h"

namespace tlv {

namespace {

// Lets pointers share the argument array with ints. For a BitstreamRecord only the address
// travels: the engine reads and writes the caller's own record through it, so the record and its
// data block must stay valid until the call returns.
intptr_t Ptr(const void* p) { return reinterpret_cast<intptr_t>(p); }

// The input data come back as a bitstream of at most 3200 bits, so the
// caller's block needs room for 400 bytes.
constexpr uint16_t kMaxInputBits = 3200;
// A measured timing below this is not a measurement.
constexpr uint16_t kMinTiming = 60;

// A Fixed wait takes no account of InitialTimeoutMs, so raising that timeout doesn't lengthen the
// 5000 ms here.
constexpr CommandRow kStartDataOutput{
    .name = "StartDataOutput", .opcode = 131, .send = {W(0), W(1)}, .wait = Wait::Fixed, .wait_ms = 5000};
constexpr CommandRow kSetVariableClockNumber{
    .name = "SetVariableClockNumber", .opcode = 107, .send = {W(0), W(1)}, .wait = Wait::Fixed, .wait_ms = 5000};
// Opcode 148 replaces 132 while AppendMode is 1. The wait is the larger of 2500 ms and
// InitialTimeoutMs: after SetInitialTimeout(4000) it is 8000, and with the timeout cleared it is
// 2500.
constexpr CommandRow kStartDataInput{.name = "StartDataInput",
                                     .opcode = 132,
                                     .append_opcode = 148,
                                     .send = {W(0)},
                                     .wait = Wait::AtLeastInitial,
                                     .wait_ms = 2500};
constexpr CommandRow kStopDataInput{.name = "StopDataInput", .opcode = 133};
// Works like StartDataInput, with 149 as the append opcode and a higher minimum wait of 5000 ms.
constexpr CommandRow kStartDataOutputAndInput{.name = "StartDataOutputAndInput",
                                              .opcode = 134,
                                              .append_opcode = 149,
                                              .send = {W(0), W(1), W(2)},
                                              .wait = Wait::AtLeastInitial,
                                              .wait_ms = 5000};
constexpr CommandRow kSetTimeDelay{.name = "SetTimeDelay", .opcode = 135, .send = {W(0)}};
// The four readings below store a failed data step in LastError directly.
constexpr CommandRow kGetMeasuredTimingInput{.name = "GetMeasuredTimingInput",
                                             .opcode = 136,
                                             .data = true,
                                             .reply = {{Reply::WordInRange, 0, 0, kMinTiming, 0xFFFF}},
                                             .direct_store = true};
// The order of the steps matters: the block's length is computed from the BlockSize that the first
// step has just stored in the record. 13 bits give (13 + 7) / 8 = 2 bytes, 3200 give 400, and 0
// skips the block. A size of 3201 fails the first step, so Data is not written, although BlockSize
// then holds 3201.
constexpr CommandRow kGetInputData{
    .name = "GetInputData",
    .opcode = 137,
    .data = true,
    .reply = {{Reply::RecBlockSize, 0, 0, 0, kMaxInputBits}, {Reply::RecBlock, 0}},
    .direct_store = true};
// Arguments 0 to 2 are words and 3 to 5 bytes, so the frame carries nine argument bytes.
constexpr CommandRow kCompareIOData{
    .name = "CompareIOData", .opcode = 139, .send = {W(0), W(1), W(2), B(3), B(4), B(5)}};
constexpr CommandRow kGetCompareIOResult{
    .name = "GetCompareIOResult", .opcode = 140, .data = true, .reply = {{Reply::Flag, 0}}};
// Argument 0 is the byte sent and argument 1 the pointer for the reply, hence the 1 in the reply
// step. Only the pointer is checked for null; a 0 in argument 0 is an ordinary value.
constexpr CommandRow kGetFirstLowImp3{.name = "GetFirstLowImp3",
                                      .opcode = 192,
                                      .send = {B(0)},
                                      .wait = Wait::Fixed,
                                      .wait_ms = 1000,
                                      .data = true,
                                      .reply = {{Reply::Byte, 1}},
                                      .direct_store = true};
constexpr CommandRow kGetFirstLowImp4{.name = "GetFirstLowImp4",
                                      .opcode = 193,
                                      .send = {B(0)},
                                      .wait = Wait::Fixed,
                                      .wait_ms = 1000,
                                      .data = true,
                                      .reply = {{Reply::Byte, 1}},
                                      .direct_store = true};
constexpr CommandRow kSetWaitUntil{.name = "SetWaitUntil", .opcode = 197, .send = {B(0), B(1), W(2)}};
constexpr CommandRow kGetWaitUntilStatus{
    .name = "GetWaitUntilStatus", .opcode = 198, .data = true, .reply = {{Reply::Flag, 0}}};

}  // namespace

int Driver::StartDataOutput(int w1, int w2) {
  const intptr_t args[] = {w1, w2};
  return RunCommand(kStartDataOutput, args);
}

int Driver::SetVariableClockNumber(int w1, int w2) {
  const intptr_t args[] = {w1, w2};
  return RunCommand(kSetVariableClockNumber, args);
}

int Driver::StartDataInput(int w1) {
  const intptr_t args[] = {w1};
  return RunCommand(kStartDataInput, args);
}

int Driver::StartDataInputAppend(int w1) {
  // The flag lives for this one call: a plain call never sends the append opcode.
  AppendMode = 1;
  // The result is held so that the flag is cleared on success and failure alike before returning.
  const int result = StartDataInput(w1);
  AppendMode = 0;
  return result;
}

// A null array is accepted because the row has no steps and no effect, so the engine never indexes
// it. Giving the row a step would require a real array here.
int Driver::StopDataInput() { return RunCommand(kStopDataInput, nullptr); }

int Driver::StartDataOutputAndInput(int w1, int w2, int w3) {
  const intptr_t args[] = {w1, w2, w3};
  return RunCommand(kStartDataOutputAndInput, args);
}

int Driver::StartDataOutputAndInputAppend(int w1, int w2, int w3) {
  // RunCommand reads this flag when it picks the opcode, so it must be set before the plain call.
  // Both input rows test the same flag: left at 1, it would make a later StartDataInput send 148
  // as well.
  AppendMode = 1;
  const int result = StartDataOutputAndInput(w1, w2, w3);
  AppendMode = 0;
  return result;
}

int Driver::SetTimeDelay(int w1) {
  const intptr_t args[] = {w1};
  return RunCommand(kSetTimeDelay, args);
}

// Readings from 60 to 65535 succeed. A 59 makes the call fail but is still left in the caller's
// variable, so the return value must be checked before the timing is used.
int Driver::GetMeasuredTimingInput(unsigned short* timing) {
  const intptr_t args[] = {Ptr(timing)};
  return RunCommand(kGetMeasuredTimingInput, args);
}

// The BlockSize the caller passes in is overwritten and is not taken as the capacity of Data. A
// null Data is refused with 217 before anything is sent, even if the box would have returned no
// bits.
int Driver::GetInputData(BitstreamRecord* stream) {
  const intptr_t args[] = {Ptr(stream)};
  return RunCommand(kGetInputData, args);
}

int Driver::CompareIOData(int w1, int w2, int w3, int b1, int b2, int b3) {
  const intptr_t args[] = {w1, w2, w3, b1, b2, b3};
  return RunCommand(kCompareIOData, args);
}

int Driver::GetCompareIOResult(int* flag) {
  const intptr_t args[] = {Ptr(flag)};
  return RunCommand(kGetCompareIOResult, args);
}

int Driver::GetFirstLowImp3(int b1, unsigned char* value) {
  const intptr_t args[] = {b1, Ptr(value)};
  return RunCommand(kGetFirstLowImp3, args);
}

int Driver::GetFirstLowImp4(int b1, unsigned char* value) {
  const intptr_t args[] = {b1, Ptr(value)};
  return RunCommand(kGetFirstLowImp4, args);
}

// The word comes last here, as argument 2, although it is named w1.
int Driver::SetWaitUntil(int b1, int b2, int w1) {
  const intptr_t args[] = {b1, b2, w1};
  return RunCommand(kSetWaitUntil, args);
}

// A received value other than 0 or 1 fails with 210.
int Driver::GetWaitUntilStatus(int* flag) {
  const intptr_t args[] = {Ptr(flag)};
  return RunCommand(kGetWaitUntilStatus, args);
}

}  // namespace tlv
