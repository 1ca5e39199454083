// System, identity and firmware commands: each export is one row of the
// command table, run by the transaction engine.
#include <cstdint>

#include "commands/engine.h"

namespace tlv {

namespace {

// Any nonzero argument is sent as 1. With a plain byte step 256 would go out as 0; here it still
// counts as set.
constexpr CommandRow kSetSelectedHI{
    .name = "SetSelectedHI", .opcode = 70, .send = {{Send::Bool, 0}}};

// Inverted on the way in: a 0 from the box gives the caller 1, and a 1 gives 0.
constexpr CommandRow kGetSystemStatus{
    .name = "GetSystemStatus", .opcode = 161, .data = true, .reply = {{.kind = Reply::FlagInverted, .arg = 0}}};

constexpr CommandRow kGetSelfTestStatus{
    .name = "GetSelfTestStatus", .opcode = 162, .data = true,
    .reply = {{.kind = Reply::Block, .arg = 0, .count = 3}}};

// Two words and then the 64 page bytes make 68 argument bytes. The page is sent by count, not as a
// string, so zero bytes in it are data and all 64 must be readable.
constexpr CommandRow kDownLoadProgramPage{
    .name = "DownLoadProgramPage", .opcode = 164, .send = {W(0), W(1), {Send::Block64, 2}}};

// The effect runs only after the acknowledgement. From then on the rows that wait AtLeastInitial
// fall back to their own minimum; a failed call keeps the old timeout.
constexpr CommandRow kSetHIInterfaceToDefault{
    .name = "SetHIInterfaceToDefault", .opcode = 64, .effect = Effect::ClearInitialTimeout};

constexpr CommandRow kSetHItoHighImp{.name = "SetHItoHighImp", .opcode = 65};

// The 3000 ms delay follows a successful acknowledgement and blocks the caller; a failed reset
// returns without it.
constexpr CommandRow kSystemReset{.name = "SystemReset", .opcode = 167, .effect = Effect::ResetDelay};

// The box assembles its identity texts slowly: 500 ms before the status
// letter and before each text and the checksum.
constexpr CommandRow kGetSystemID{
    .name = "GetSystemID", .opcode = 160, .wait = Wait::Fixed, .wait_ms = 500, .data = true,
    .reply = {{.kind = Reply::Text, .arg = 0, .count = 20},
              {.kind = Reply::Text, .arg = 1, .count = 4},
              {.kind = Reply::Text, .arg = 2, .count = 4},
              {.kind = Reply::Text, .arg = 3, .count = 5}},
    .pace_ms = 500, .direct_store = true, .effect = Effect::DriverVersion};

constexpr CommandRow kGetTalvoUserID{
    .name = "GetTalvoUserID", .opcode = 194, .data = true,
    .reply = {{.kind = Reply::Text, .arg = 0, .count = 6}}, .direct_store = true};

constexpr CommandRow kSetTalvoUserID{.name = "SetTalvoUserID", .opcode = 195, .send = {{Send::Text6, 0}}};

// The box gets the low 16 bits, and after its acknowledgement the driver keeps twice that number
// in milliseconds: 3000 gives 6000. An argument of 70000 is cut to 4464, which gives 8928.
constexpr CommandRow kSetInitialTimeout{
    .name = "SetInitialTimeout", .opcode = 111, .send = {W(0)}, .effect = Effect::SetInitialTimeout};

intptr_t Ptr(const void* p) { return reinterpret_cast<intptr_t>(p); }

}  // namespace

int Driver::SetSelectedHI(int hi) {
  const intptr_t args[] = {hi};
  return RunCommand(kSetSelectedHI, args);
}

int Driver::GetSystemStatus(int* status) {
  const intptr_t args[] = {Ptr(status)};
  return RunCommand(kGetSystemStatus, args);
}

int Driver::GetSelfTestStatus(unsigned char* result) {
  const intptr_t args[] = {Ptr(result)};
  return RunCommand(kGetSelfTestStatus, args);
}

int Driver::DownLoadProgramPage(int w1, int w2, const unsigned char* page) {
  const intptr_t args[] = {w1, w2, Ptr(page)};
  return RunCommand(kDownLoadProgramPage, args);
}

int Driver::SetHIInterfaceToDefault() {
  // The row has no steps and its effect reads no argument, so this entry is never looked at.
  const intptr_t args[] = {0};
  return RunCommand(kSetHIInterfaceToDefault, args);
}

int Driver::SetHItoHighImp() {
  const intptr_t args[] = {0};
  return RunCommand(kSetHItoHighImp, args);
}

int Driver::SystemReset() {
  const intptr_t args[] = {0};
  return RunCommand(kSystemReset, args);
}

// The four texts need 21, 5, 5 and 6 bytes, each one more than its count, and none of the five
// pointers may be null. The texts are received straight into the caller's buffers, so a failure in
// a later one leaves the earlier ones written. The driver version is copied only after the whole
// reply has been accepted.
int Driver::GetSystemID(char* s1, char* s2, char* s3, char* s4, char* driver_version) {
  const intptr_t args[] = {Ptr(s1), Ptr(s2), Ptr(s3), Ptr(s4), Ptr(driver_version)};
  return RunCommand(kGetSystemID, args);
}

// Needs room for 7 bytes: six characters and the terminator.
int Driver::GetTalvoUserID(char* id) {
  const intptr_t args[] = {Ptr(id)};
  return RunCommand(kGetTalvoUserID, args);
}

int Driver::SetTalvoUserID(const char* id) {
  const intptr_t args[] = {Ptr(id)};
  return RunCommand(kSetTalvoUserID, args);
}

int Driver::SetInitialTimeout(int timeout) {
  const intptr_t args[] = {timeout};
  return RunCommand(kSetInitialTimeout, args);
}

}  // namespace tlv
