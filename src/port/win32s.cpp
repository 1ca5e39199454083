// Win32s: detecting the host, registering the universal thunk to the 16-bit
// companion library, and the thunk route of every routed serial and switch
// operation (the parameter block of each, the pointers the thunk translates,
// and the reading of the companion's result).
//
// When the host is Win32s but the thunk could not be registered, there is
// no entry to call: every operation that needs the companion then fails as
// its Windows call fails (result 0 or an invalid handle, last error
// ERROR_INVALID_HANDLE); the comm error query of the switch library reports
// CE_MODE.  Nothing is ever called through a null entry.
#include "port/win32s.h"

#include "driver/driver.h"
#include "port/route.h"

#include <cstddef>

namespace tlv {

namespace {

using namespace win32s;

constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;

// The parameter blocks, one per operation: 32-bit fields in the order the
// companion reads them.
struct CloseBlock {
  ThunkField handle;
};
struct StatusBlock {
  ThunkField handle;
  ThunkField stat;  // translated: the 16-bit COMSTAT
};
struct TransferBlock {  // read and write
  ThunkField handle;
  ThunkField buffer;  // translated
  ThunkField count;
};
struct StateBlock {
  ThunkField dcb16;  // translated
};
struct BuildDcbBlock {
  ThunkField definition;  // translated
  ThunkField dcb16;       // translated
};
struct SwitchOpenBlock {
  ThunkField name;  // translated
  ThunkField in_queue;
  ThunkField out_queue;
  ThunkField output;  // the output character, sign-extended
  ThunkField final_flag;
};
struct DvSwitchOpenBlock {
  ThunkField name;  // translated
  ThunkField in_queue;
  ThunkField out_queue;
  ThunkField output;  // the output character, sign-extended
  ThunkField mode;    // translated
  ThunkField final_flag;
};
struct DvCommErrorBlock {
  ThunkField unused;
};

// No block has padding on any host: field i is at i fields from the start.
static_assert(sizeof(StatusBlock) == 2 * sizeof(ThunkField));
static_assert(sizeof(TransferBlock) == 3 * sizeof(ThunkField));
static_assert(sizeof(SwitchOpenBlock) == 5 * sizeof(ThunkField));
static_assert(sizeof(DvSwitchOpenBlock) == 6 * sizeof(ThunkField));
static_assert(offsetof(DvSwitchOpenBlock, mode) == 4 * sizeof(ThunkField));

#if UINTPTR_MAX == 0xFFFFFFFF
// The 32-bit library: exactly the companion's layout of 32-bit fields.
static_assert(sizeof(ThunkField) == 4);
static_assert(sizeof(CloseBlock) == 4);
static_assert(sizeof(StatusBlock) == 8 && offsetof(StatusBlock, stat) == 4);
static_assert(sizeof(TransferBlock) == 12 && offsetof(TransferBlock, buffer) == 4 &&
              offsetof(TransferBlock, count) == 8);
static_assert(sizeof(StateBlock) == 4);
static_assert(sizeof(BuildDcbBlock) == 8 && offsetof(BuildDcbBlock, dcb16) == 4);
static_assert(sizeof(SwitchOpenBlock) == 20 && offsetof(SwitchOpenBlock, in_queue) == 4 &&
              offsetof(SwitchOpenBlock, out_queue) == 8 && offsetof(SwitchOpenBlock, output) == 12 &&
              offsetof(SwitchOpenBlock, final_flag) == 16);
static_assert(sizeof(DvSwitchOpenBlock) == 24 && offsetof(DvSwitchOpenBlock, output) == 12 &&
              offsetof(DvSwitchOpenBlock, mode) == 16 && offsetof(DvSwitchOpenBlock, final_flag) == 20);
static_assert(sizeof(DvCommErrorBlock) == 4);
#endif

ThunkField Value(uint32_t v) { return static_cast<ThunkField>(v); }
ThunkField Pointer(const void* p) { return reinterpret_cast<ThunkField>(p); }
// Handles are 32-bit values under Win32s.
ThunkField HandleField(Handle h) { return Value(static_cast<uint32_t>(h)); }
// A character argument, sign-extended to 32 bits.
ThunkField CharField(char c) { return Value(static_cast<uint32_t>(static_cast<int32_t>(c))); }

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The failure of a call that could not reach the companion.
int NoThunk(Platform& plat) {
  plat.SetLastError(kErrorInvalidHandle);
  return 0;
}

// The callback handed to UTRegister: the companion never needs one.
uint32_t TALVO_CALL ThunkCallback(uint32_t, uint32_t) { return 1; }

}  // namespace

// -------------------------------------------------------------- registration

int Driver::RegisterThunk(ModuleHandle module) {
  // Win32s reports bit 31 set (not Windows NT) with a major version below 4.
  const uint32_t v = plat.GetVersion();
  Win32sMode = (v >= 0x80000000u && (v & 0xFFu) < 4) ? 1 : 0;
  route = Win32sMode ? static_cast<Route*>(&Win32s) : &Host;
  if (Win32sMode == 0) return 1;
  return Win32s.Register(module);
}

int Driver::UnregisterThunk(ModuleHandle module) {
  if (Win32sMode == 0) return 1;
  Win32s.Unregister(module);
  return 1;
}

int ThunkRoute::Register(ModuleHandle module) {
  Thunk = nullptr;
  UTRegisterProc = nullptr;
  UTUnRegisterProc = nullptr;
  Kernel32Module = plat.LoadLibrary("Kernel32.Dll");
  if (Kernel32Module != nullptr) UTRegisterProc = plat.GetProcAddress(Kernel32Module, "UTRegister");
  if (UTRegisterProc == nullptr) return 0;
  UTUnRegisterProc = plat.GetProcAddress(Kernel32Module, "UTUnRegister");
  if (UTUnRegisterProc == nullptr) return 0;

  const int registered = plat.CallUTRegister(UTRegisterProc, module, "TL32S225.DLL", "UTInit", "UTProc", &Thunk,
                                             reinterpret_cast<void*>(&ThunkCallback), nullptr);
  if (registered == 0) {
    Thunk = nullptr;  // a refused registration leaves no entry to call
    return 0;
  }
  return 1;
}

void ThunkRoute::Unregister(ModuleHandle module) {
  if (UTUnRegisterProc != nullptr) plat.CallUTUnRegister(UTUnRegisterProc, module);
  Thunk = nullptr;  // the entry is gone with the registration
  if (Kernel32Module != nullptr) (void)plat.FreeLibrary(Kernel32Module);
}

bool ThunkRoute::Call(uint32_t number, void* block, void** translation_list, uint32_t* result) {
  if (Thunk == nullptr) return false;
  *result = plat.CallThunk(Thunk, block, number, translation_list);
  return true;
}

// ---------------------------------------------------------- the thunk route

namespace win32s {

void EditDcb16(uint8_t* dcb16, const Dcb& dcb) {
  dcb16[kDcb16Flags1] = static_cast<uint8_t>(dcb16[kDcb16Flags1] | kDcb16RtsDisable);
  dcb16[kDcb16Flags2] = static_cast<uint8_t>(dcb16[kDcb16Flags2] & ~kDcb16RtsFlow);
  dcb16[kDcb16Flags1] = static_cast<uint8_t>(dcb16[kDcb16Flags1] & ~kDcb16DtrDisable);
  dcb16[kDcb16Flags2] = static_cast<uint8_t>(dcb16[kDcb16Flags2] & ~kDcb16DtrFlow);
  const uint32_t rate = dcb.BaudRate & 0xFFFFu;
  dcb16[kDcb16BaudRate] = static_cast<uint8_t>(rate & 0xFF);
  dcb16[kDcb16BaudRate + 1] = static_cast<uint8_t>(rate >> 8);
}

}  // namespace win32s

int ThunkRoute::CloseHandle(Handle h) {
  CloseBlock block{HandleField(h)};
  void* list[] = {nullptr};
  uint32_t result = 0;
  if (!Call(kOpCloseHandle, &block, list, &result)) return NoThunk(plat);
  if (result == 0) return 1;
  plat.SetLastError(kErrorInvalidHandle);
  return 0;
}

int ThunkRoute::ClearCommError(Handle h, uint32_t* errors, ComStat* stat) {
  uint8_t stat16[kComStat16Size] = {};
  StatusBlock block{HandleField(h), Pointer(stat16)};
  void* list[] = {&block.stat, nullptr};
  uint32_t result = 0;
  if (!Call(kOpClearCommError, &block, list, &result)) return NoThunk(plat);
  if (errors != nullptr) *errors = result;
  if (stat != nullptr) {  // the status bits of the caller's record are left alone
    stat->cbInQue = Get16(stat16 + kComStat16InQue);
    stat->cbOutQue = Get16(stat16 + kComStat16OutQue);
  }
  return 1;
}

int ThunkRoute::ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) {
  TransferBlock block{HandleField(h), Pointer(buffer), Value(n)};
  void* list[] = {&block.buffer, nullptr};
  uint32_t result = 0;
  if (!Call(kOpReadFile, &block, list, &result)) {
    if (read != nullptr) *read = 0;
    return NoThunk(plat);
  }
  // The companion's count is a signed 16-bit number; negative means failure.
  const auto count = static_cast<int16_t>(result & 0xFFFFu);
  if (read != nullptr) *read = static_cast<uint32_t>(static_cast<int32_t>(count));
  return count >= 0 ? 1 : 0;
}

int ThunkRoute::WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) {
  TransferBlock block{HandleField(h), Pointer(buffer), Value(n)};
  void* list[] = {&block.buffer, nullptr};
  uint32_t result = 0;
  if (!Call(kOpWriteFile, &block, list, &result)) {
    if (written != nullptr) *written = 0;
    return NoThunk(plat);
  }
  if (written != nullptr) *written = result;
  return result != 0 ? 1 : 0;
}

int ThunkRoute::SetCommTimeouts(Handle, const CommTimeouts*) {
  // The companion keeps its own time-outs: nothing to pass on.
  return 1;
}

int ThunkRoute::SetCommState(Handle, Dcb* dcb) {
  // The companion finds the port from Dcb16 itself; the handle is not passed.
  if (dcb != nullptr) EditDcb16(Dcb16, *dcb);
  StateBlock block{Pointer(Dcb16)};
  void* list[] = {&block.dcb16, nullptr};
  uint32_t result = 0;
  if (!Call(kOpSetCommState, &block, list, &result)) return NoThunk(plat);
  return result == 0 ? 1 : 0;
}

int ThunkRoute::BuildCommDCB(const char* definition, Dcb*) {
  // The companion builds Dcb16; the caller's 32-bit record is not touched.
  BuildDcbBlock block{Pointer(definition), Pointer(Dcb16)};
  void* list[] = {&block.definition, &block.dcb16, nullptr};
  uint32_t result = 0;
  if (!Call(kOpBuildCommDcb, &block, list, &result)) return NoThunk(plat);
  return result == 0 ? 1 : 0;
}

Handle ThunkRoute::SwitchCreateFile(const char* name, uint32_t, uint32_t, void*, uint32_t, uint32_t, Handle,
                                    char output, int final_flag) {
  SwitchOpenBlock block{Pointer(name), Value(kInQueue), Value(kOutQueue), CharField(output),
                        Value(static_cast<uint32_t>(final_flag))};
  void* list[] = {&block.name, nullptr};
  uint32_t result = 0;
  if (!Call(kOpSwitchCreateFile, &block, list, &result)) {
    (void)NoThunk(plat);
    return kInvalidHandle;
  }
  const auto code = static_cast<int32_t>(result);
  if (code >= 0) return static_cast<Handle>(code);
  uint32_t error = kErrorInvalidHandle;
  if (code == -100) error = kOpenPortInPlace;
  else if (code == -101) error = kOpenCodeFirst;
  else if (code == -2) error = kErrorAccessDenied;
  plat.SetLastError(error);
  return kInvalidHandle;
}

Handle ThunkRoute::DvSwitchCreateFile(const char* name, uint32_t, uint32_t, void*, uint32_t, uint32_t, Handle,
                                      char output, const char* mode, int final_flag) {
  DvSwitchOpenBlock block{Pointer(name), Value(kInQueue), Value(kOutQueue), CharField(output),
                          Pointer(mode), Value(static_cast<uint32_t>(final_flag))};
  void* list[] = {&block.name, &block.mode, nullptr};
  uint32_t result = 0;
  if (!Call(kOpDvSwitchCreateFile, &block, list, &result)) {
    (void)NoThunk(plat);
    return kInvalidHandle;
  }
  const auto code = static_cast<int32_t>(result);
  if (code >= 0) return static_cast<Handle>(code);
  uint32_t error = kErrorInvalidHandle;
  if (code <= -100 && code >= -106) error = kOpenPortInPlace + static_cast<uint32_t>(-100 - code);
  else if (code == -2) error = kErrorAccessDenied;
  plat.SetLastError(error);
  return kInvalidHandle;
}

uint32_t ThunkRoute::DvGetCommError() {
  DvCommErrorBlock block{0};
  void* list[] = {nullptr};
  uint32_t result = 0;
  if (!Call(kOpDvGetCommError, &block, list, &result)) return kCeMode;
  return result;
}

}  // namespace tlv
