// Communication specifications and the IIC bus: how the box talks to the
// hearing instrument.  Every specification passes through unchecked, as the
// bytes and words the box takes.
#include "commands/engine.h"

namespace tlv {

namespace {

// RunCommand takes its arguments as one array of intptr_t, so an output address has to travel as
// an integer beside the plain ints. intptr_t can hold a pointer on 64-bit builds too, where an int
// could not.
intptr_t Ptr(const void* p) { return reinterpret_cast<intptr_t>(p); }

// The number in B(n) or W(n) is a position in the args array the method below builds, so row and
// array must change together.
constexpr CommandRow kSetSynchComSpec{.name = "SetSynchComSpec", .opcode = 83, .send = {B(0), B(1), B(2)}};
// Positions count across bytes and words alike: w1 is the third argument and therefore W(2), not
// W(0).
constexpr CommandRow kSetAsynchComSpec{
    .name = "SetAsynchComSpec", .opcode = 84, .send = {B(0), B(1), W(2), W(3)}};
// The box takes a while to settle the input timing before it acknowledges.
constexpr CommandRow kSetInputTimingComSpec{.name = "SetInputTimingComSpec",
                                            .opcode = 85,
                                            .send = {B(0), B(1), B(2), W(3), W(4), W(5), W(6)},
                                            .wait = Wait::Fixed,
                                            .wait_ms = 200};
constexpr CommandRow kSetEnableResoundMode{
    .name = "SetEnableResoundMode", .opcode = 88, .send = {{Send::Swap, 0}}};
constexpr CommandRow kSetTrilogyComSpec{
    .name = "SetTrilogyComSpec", .opcode = 89, .send = {B(0), B(1), B(2), B(3), B(4), B(5), W(6), W(7)}};
constexpr CommandRow kSetDSDComSpec{.name = "SetDSDComSpec", .opcode = 100, .send = {W(0), W(1)}};
// The leading byte moves both words up by one position compared with SetDSDComSpec.
constexpr CommandRow kSetDSDComSpecRO{.name = "SetDSDComSpecRO", .opcode = 101, .send = {B(0), W(1), W(2)}};
constexpr CommandRow kSetDSDComSpecExt{
    .name = "SetDSDComSpecExt",
    .opcode = 102,
    .send = {B(0), B(1), B(2), B(3), B(4), B(5), B(6), B(7), W(8), W(9)}};
constexpr CommandRow kSetIICComSpec{.name = "SetIICComSpec", .opcode = 108, .send = {B(0), B(1), B(2), B(3)}};
// An IIC transfer runs on the bus before the box reports its status byte:
// at least 2000 ms, longer when the application raised InitialTimeoutMs.
constexpr CommandRow kStartIICWrite{.name = "StartIICWrite",
                                    .opcode = 141,
                                    .send = {W(0), W(1)},
                                    .wait = Wait::AtLeastInitial,
                                    .wait_ms = 2000,
                                    .data = true,
                                    .reply = {{Reply::Byte, 2}}};
// The status address follows a single word here, so the reply goes to position 1, where
// StartIICWrite with its two words uses 2.
constexpr CommandRow kStartIICRead{.name = "StartIICRead",
                                   .opcode = 142,
                                   .send = {W(0)},
                                   .wait = Wait::AtLeastInitial,
                                   .wait_ms = 2000,
                                   .data = true,
                                   .reply = {{Reply::Byte, 1}}};
constexpr CommandRow kInitIICCommunication{.name = "InitIICCommunication", .opcode = 143};
// With nothing to send, the status address is argument 0. No wait is set, so the row's default
// applies rather than the 2000 ms of the two transfers.
constexpr CommandRow kGetIICStatus{.name = "GetIICStatus", .opcode = 144, .data = true, .reply = {{Reply::Byte, 0}}};

}  // namespace

int Driver::SetSynchComSpec(int b1, int b2, int b3) {
  const intptr_t args[] = {b1, b2, b3};
  return RunCommand(kSetSynchComSpec, args);
}

// Values are not range-checked here. Only the low 8 bits of a byte argument count, so a b1 of 300
// (0x12C) goes out as 44 (0x2C).
int Driver::SetAsynchComSpec(int b1, int b2, int w1, int w2) {
  const intptr_t args[] = {b1, b2, w1, w2};
  return RunCommand(kSetAsynchComSpec, args);
}

int Driver::SetInputTimingComSpec(int b1, int b2, int b3, int w1, int w2, int w3, int w4) {
  const intptr_t args[] = {b1, b2, b3, w1, w2, w3, w4};
  return RunCommand(kSetInputTimingComSpec, args);
}

int Driver::SetEnableResoundMode(int enable) {
  const intptr_t args[] = {enable};
  return RunCommand(kSetEnableResoundMode, args);
}

int Driver::SetTrilogyComSpec(int b1, int b2, int b3, int b4, int b5, int b6, int w1, int w2) {
  const intptr_t args[] = {b1, b2, b3, b4, b5, b6, w1, w2};
  return RunCommand(kSetTrilogyComSpec, args);
}

int Driver::SetDSDComSpec(int w1, int w2) {
  const intptr_t args[] = {w1, w2};
  return RunCommand(kSetDSDComSpec, args);
}

int Driver::SetDSDComSpecRO(int b1, int w1, int w2) {
  const intptr_t args[] = {b1, w1, w2};
  return RunCommand(kSetDSDComSpecRO, args);
}

// The longest argument list in this group: b1 to b8 fill positions 0 to 7, which puts w1 at 8 and
// w2 at 9, as the row expects.
int Driver::SetDSDComSpecExt(int b1, int b2, int b3, int b4, int b5, int b6, int b7, int b8, int w1, int w2) {
  const intptr_t args[] = {b1, b2, b3, b4, b5, b6, b7, b8, w1, w2};
  return RunCommand(kSetDSDComSpecExt, args);
}

int Driver::SetIICComSpec(int b1, int b2, int b3, int b4) {
  const intptr_t args[] = {b1, b2, b3, b4};
  return RunCommand(kSetIICComSpec, args);
}

// The status address must stay last, at position 2, where the row's reply entry looks for it. A
// null status fails with 217 before a frame is sent. As exports are serialized, other threads'
// calls wait while this one awaits its reply.
int Driver::StartIICWrite(int w1, int w2, unsigned char* status) {
  const intptr_t args[] = {w1, w2, Ptr(status)};
  return RunCommand(kStartIICWrite, args);
}

int Driver::StartIICRead(int w1, unsigned char* status) {
  const intptr_t args[] = {w1, Ptr(status)};
  return RunCommand(kStartIICRead, args);
}

// The row refers to no argument positions, so a null array is enough.
int Driver::InitIICCommunication() { return RunCommand(kInitIICCommunication, nullptr); }

// Shares the null rule of the two transfers: 217 and no frame, or 205 first when there is no
// login.
int Driver::GetIICStatus(unsigned char* status) {
  const intptr_t args[] = {Ptr(status)};
  return RunCommand(kGetIICStatus, args);
}

}  // namespace tlv
