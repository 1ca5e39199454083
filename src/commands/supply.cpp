// Supply, voltage and line configuration: the box's supply and programming
// voltages and their enables, the supply timeout, the line specifications,
// the output data lines and the measurements read back.  Every value passes
// through unscaled, as the byte or word the box takes or gives.
#include "commands/engine.h"

namespace tlv {

namespace {

// Turns a pointer into the integer form that RunCommand's argument array holds, so that pointers
// and plain ints travel side by side. The kind of the row's step decides how the engine casts the
// entry back. A null pointer becomes 0, which the engine refuses with 217 before it begins a
// frame.
intptr_t Ptr(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Three enables travel with 0 and 1 exchanged on the wire (Send::Swap); the
// enable that GetEnableProgVoltageSupply reads back is inverted on the way in.
constexpr CommandRow kGetMeasuredIOVoltageValue{
    .name = "GetMeasuredIOVoltageValue", .opcode = 32, .data = true, .reply = {{Reply::Block, 0, 3}}};
// The positional step reads kind, argument number, count: two bytes go into the memory that
// argument 0 points to.
constexpr CommandRow kGetMeasuredIOCurrentValue{
    .name = "GetMeasuredIOCurrentValue", .opcode = 33, .data = true, .reply = {{Reply::Block, 0, 2}}};
// A Byte step stores exactly one byte and ignores count, which is why count is left at its default
// here.
constexpr CommandRow kGetInputDataLines{
    .name = "GetInputDataLines", .opcode = 34, .data = true, .reply = {{Reply::Byte, 0}}};
constexpr CommandRow kGetLogicIOCurrentData{
    .name = "GetLogicIOCurrentData", .opcode = 35, .data = true, .reply = {{Reply::Byte, 0}}};
constexpr CommandRow kGetMeasuredPin6CurrentValue{
    .name = "GetMeasuredPin6CurrentValue", .opcode = 36, .data = true, .reply = {{Reply::Byte, 0}}};
// Steps not listed keep the default kind Send::End, and that ends the engine's loop after the one
// byte. With data left false, the call succeeds on an acknowledgement alone.
constexpr CommandRow kDisableAllTimeouts{.name = "DisableAllTimeouts", .opcode = 66, .send = {B(0)}};
constexpr CommandRow kSetVsupplyTimeout{.name = "SetVsupplyTimeout", .opcode = 67, .send = {B(0)}};
constexpr CommandRow kSetEnable50mAbat{.name = "SetEnable50mAbat", .opcode = 68, .send = {B(0)}};
constexpr CommandRow kSetEnableProgVoltagePin4{.name = "SetEnableProgVoltagePin4", .opcode = 69, .send = {B(0)}};
// A 0 on the wire is stored as 1 and a 1 as 0. The engine receives into a local first, so a flag
// that fails leaves the caller's int unchanged.
constexpr CommandRow kGetEnableProgVoltageSupply{
    .name = "GetEnableProgVoltageSupply", .opcode = 71, .data = true, .reply = {{Reply::FlagInverted, 0}}};
// Enable 1 travels as 0 and enable 0 as 1, matching the inverted read-back above, so the caller
// sees one sense in both directions. Other values are not exchanged: 5 goes out as 5. The
// comparison uses the whole int and only the low 8 bits are sent, so 257 goes out as 1, the same
// byte as enable 0.
constexpr CommandRow kSetEnableProgVoltageSupply{
    .name = "SetEnableProgVoltageSupply", .opcode = 72, .send = {{Send::Swap, 0}}};
constexpr CommandRow kSetEnableIO{.name = "SetEnableIO", .opcode = 73, .send = {{Send::Swap, 0}}};
// A data byte that does not arrive is stored in LastError directly.
constexpr CommandRow kGetProgrammableVoltageSupply{.name = "GetProgrammableVoltageSupply",
                                                   .opcode = 74,
                                                   .data = true,
                                                   .reply = {{Reply::Byte, 0}},
                                                   .direct_store = true};
constexpr CommandRow kSetProgrammableVoltageSupply{
    .name = "SetProgrammableVoltageSupply", .opcode = 75, .send = {B(0)}};
constexpr CommandRow kSetOutputVoltage{.name = "SetOutputVoltage", .opcode = 76, .send = {B(0)}};
constexpr CommandRow kSetProgrammingVoltage{.name = "SetProgrammingVoltage", .opcode = 77, .send = {B(0)}};
constexpr CommandRow kSetInputThresholdVoltage{.name = "SetInputThresholdVoltage", .opcode = 78, .send = {B(0)}};
constexpr CommandRow kSetOutput4Specification{
    .name = "SetOutput4Specification", .opcode = 79, .send = {B(0), B(1), B(2)}};
constexpr CommandRow kSetOutput3Specification{
    .name = "SetOutput3Specification", .opcode = 80, .send = {B(0), B(1), B(2)}};
// Only the third argument is exchanged; the first two go out as plain bytes. The rows for outputs
// 3 and 4 send all three unexchanged, so this row can't be merged with them.
constexpr CommandRow kSetOutput6Specification{
    .name = "SetOutput6Specification", .opcode = 81, .send = {B(0), B(1), {Send::Swap, 2}}};
constexpr CommandRow kSetNewInputSpecification{
    .name = "SetNewInputSpecification", .opcode = 82, .send = {B(0), B(1), B(2)}};
// The single word step sends the low 16 bits, high byte first: 300 (0x012C) goes out as 0x01, then
// 0x2C.
constexpr CommandRow kSetTimingSpec{.name = "SetTimingSpec", .opcode = 86, .send = {W(0)}};
constexpr CommandRow kSetIOCurrentThresholdSpec{
    .name = "SetIOCurrentThresholdSpec", .opcode = 87, .send = {B(0), B(1)}};
constexpr CommandRow kSetOutputDataLines{.name = "SetOutputDataLines", .opcode = 96, .send = {B(0)}};

constexpr char kNonSecureText[] = "TALVO enters non secure mode. Only insert HIs designed for this module.";
constexpr char kNonSecureCaption[] = "WARNING";

}  // namespace

// The caller must provide room for three bytes, the count in the row; the engine has no way to
// check the size of the buffer.
int Driver::GetMeasuredIOVoltageValue(unsigned char* value) {
  // Each step's argument number is an index into this array. The engine does not check bounds, so
  // the array needs an entry for the highest number its row uses, in the order the row expects.
  const intptr_t args[] = {Ptr(value)};
  return RunCommand(kGetMeasuredIOVoltageValue, args);
}

// Needs room for two bytes, one fewer than the voltage reading.
int Driver::GetMeasuredIOCurrentValue(unsigned char* value) {
  const intptr_t args[] = {Ptr(value)};
  return RunCommand(kGetMeasuredIOCurrentValue, args);
}

int Driver::GetInputDataLines(unsigned char* lines) {
  const intptr_t args[] = {Ptr(lines)};
  return RunCommand(kGetInputDataLines, args);
}

int Driver::GetLogicIOCurrentData(unsigned char* data) {
  const intptr_t args[] = {Ptr(data)};
  return RunCommand(kGetLogicIOCurrentData, args);
}

int Driver::GetMeasuredPin6CurrentValue(unsigned char* value) {
  const intptr_t args[] = {Ptr(value)};
  return RunCommand(kGetMeasuredPin6CurrentValue, args);
}

int Driver::DisableAllTimeouts(int disable) {
  // The warning comes before the login check, so it is shown also when
  // nobody is logged in; it is shown at most once per process.
  if (NonSecureWarningPending != 0 && disable != 0) {
    // Cleared before the box opens, so that a call arriving while it is on show does not open a
    // second one. A call with disable 0 doesn't get here and leaves the warning pending for a
    // later call.
    NonSecureWarningPending = 0;
    (void)plat.MessageBox(kNonSecureText, kNonSecureCaption);
  }
  // Reached whatever the message box returned: the warning informs the user but does not hold the
  // command back.
  const intptr_t args[] = {disable};
  return RunCommand(kDisableAllTimeouts, args);
}

int Driver::SetVsupplyTimeout(int timeout) {
  const intptr_t args[] = {timeout};
  return RunCommand(kSetVsupplyTimeout, args);
}

int Driver::SetEnable50mAbat(int enable) {
  const intptr_t args[] = {enable};
  return RunCommand(kSetEnable50mAbat, args);
}

int Driver::SetEnableProgVoltagePin4(int enable) {
  const intptr_t args[] = {enable};
  return RunCommand(kSetEnableProgVoltagePin4, args);
}

// Writes a whole int, not a byte, and only once a valid flag has arrived.
int Driver::GetEnableProgVoltageSupply(int* enabled) {
  const intptr_t args[] = {Ptr(enabled)};
  return RunCommand(kGetEnableProgVoltageSupply, args);
}

int Driver::SetEnableProgVoltageSupply(int enable) {
  const intptr_t args[] = {enable};
  return RunCommand(kSetEnableProgVoltageSupply, args);
}

int Driver::SetEnableIO(int enable) {
  const intptr_t args[] = {enable};
  return RunCommand(kSetEnableIO, args);
}

int Driver::GetProgrammableVoltageSupply(unsigned char* value) {
  const intptr_t args[] = {Ptr(value)};
  return RunCommand(kGetProgrammableVoltageSupply, args);
}

int Driver::SetProgrammableVoltageSupply(int value) {
  const intptr_t args[] = {value};
  return RunCommand(kSetProgrammableVoltageSupply, args);
}

int Driver::SetOutputVoltage(int value) {
  const intptr_t args[] = {value};
  return RunCommand(kSetOutputVoltage, args);
}

int Driver::SetProgrammingVoltage(int value) {
  const intptr_t args[] = {value};
  return RunCommand(kSetProgrammingVoltage, args);
}

int Driver::SetInputThresholdVoltage(int value) {
  const intptr_t args[] = {value};
  return RunCommand(kSetInputThresholdVoltage, args);
}

int Driver::SetOutput4Specification(int b1, int b2, int b3) {
  const intptr_t args[] = {b1, b2, b3};
  return RunCommand(kSetOutput4Specification, args);
}

int Driver::SetOutput3Specification(int b1, int b2, int b3) {
  const intptr_t args[] = {b1, b2, b3};
  return RunCommand(kSetOutput3Specification, args);
}

int Driver::SetOutput6Specification(int b1, int b2, int b3) {
  const intptr_t args[] = {b1, b2, b3};
  return RunCommand(kSetOutput6Specification, args);
}

int Driver::SetNewInputSpecification(int b1, int b2, int b3) {
  const intptr_t args[] = {b1, b2, b3};
  return RunCommand(kSetNewInputSpecification, args);
}

int Driver::SetTimingSpec(int w1) {
  const intptr_t args[] = {w1};
  return RunCommand(kSetTimingSpec, args);
}

int Driver::SetIOCurrentThresholdSpec(int b1, int b2) {
  const intptr_t args[] = {b1, b2};
  return RunCommand(kSetIOCurrentThresholdSpec, args);
}

// Only the low 8 bits reach the box: 0x1FF is sent as 0xFF.
int Driver::SetOutputDataLines(int lines) {
  const intptr_t args[] = {lines};
  return RunCommand(kSetOutputDataLines, args);
}

}  // namespace tlv
