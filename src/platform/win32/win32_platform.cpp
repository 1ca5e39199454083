// The 32-bit Windows host: every operation is the Windows call of the same
// name.  The records of the seam have the Windows layouts, so they are
// handed over as they are.
//
// The two switch libraries, relayw32.dll and dvselw32.dll, are loaded at
// their first use, from the folder of this library first and then by the
// system's usual search.  A library or export that cannot be found makes
// the call fail as the open of a missing port does: an invalid handle with
// ERROR_MOD_NOT_FOUND / ERROR_PROC_NOT_FOUND (which the driver reports as
// a port that could not be opened), 0 from the stream locks, CE_MODE from
// the comm error query.
#include <windows.h>

// The serial calls go through a table of operations per open port
// (win32::PortOps): the Windows port's below, or a network port's
// (network.h) - a COM name whose [Ports] entry in the settings file names
// rfc2217://host:port or tcp://host:port opens a TCP connection instead.  The entry is read when a port
// is set up (final flag 1) or when the name led to the network last time;
// the check before each command on a Windows port goes to the switch
// library as it did.
//
// A [Ports] entry may also name another local port: "COM5=COM23" makes
// COM5 (a name the exports take) open COM23, for an adapter that Windows
// numbered above COM9.  The switch library is asked for that name; the
// entry is read when the port is set up (final flag 1), and the checks
// before each command ask for the name read then.  A COM name without an
// entry is asked for as it is.
//
// The seam's members carry the plain Windows names; the A/W macros of
// <windows.h> must not rename them here.
#undef MessageBox
#undef LoadLibrary
#undef GetModuleFileName
#undef GetPrivateProfileString
#undef GetPrivateProfileInt
#undef WritePrivateProfileString
#undef BuildCommDCB

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/capture/host.h"
#include "platform/platform.h"
#include "platform/win32/clock.h"
#include "platform/win32/fine_timer.h"
#include "platform/win32/network.h"

namespace tlv {

static_assert(sizeof(DCB) == sizeof(Dcb), "the seam's DCB has the Windows layout");
static_assert(sizeof(COMSTAT) == sizeof(ComStat), "the seam's COMSTAT has the Windows layout");
static_assert(sizeof(COMMTIMEOUTS) == sizeof(CommTimeouts), "the seam's COMMTIMEOUTS has the Windows layout");
static_assert(sizeof(DWORD) == sizeof(uint32_t), "DWORD is 32 bits");

namespace {

using SwitchCreateFileFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE, char,
                                           int);
using DvSwitchCreateFileFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE,
                                             char, LPCSTR, int);
using DvGetCommErrorFn = DWORD(WINAPI*)(void);
using StreamFn = int(WINAPI*)(LPCSTR);
using UTRegisterFn = BOOL(WINAPI*)(HMODULE, LPSTR, LPSTR, LPSTR, void**, FARPROC, LPVOID);
using UTUnRegisterFn = VOID(WINAPI*)(HMODULE);
using UT32Proc = DWORD(WINAPI*)(LPVOID, DWORD, LPVOID*);

HANDLE AsHandle(Handle h) { return reinterpret_cast<HANDLE>(h); }
Handle FromHandle(HANDLE h) { return reinterpret_cast<Handle>(h); }

// This library's module, found from an address inside it.
HMODULE OwnModule() {
  HMODULE module = nullptr;
  static const char anchor = 0;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          &anchor, &module))
    return nullptr;
  return module;
}

// A switch library, loaded once at its first use.
class SwitchLibrary {
 public:
  explicit SwitchLibrary(const char* name) : name_(name) {}

  // The export's address, or null with the thread's last error set.
  FARPROC Proc(const char* export_name) {
    if (!tried_) {
      tried_ = true;
      module_ = LoadBeside();
    }
    if (module_ == nullptr) {
      ::SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // An address found is kept: the check before every command calls the
    // open export.
    Export* free_slot = nullptr;
    for (Export& e : found_) {
      if (e.name != nullptr && std::strcmp(e.name, export_name) == 0) return e.proc;
      if (e.name == nullptr && free_slot == nullptr) free_slot = &e;
    }
    FARPROC p = ::GetProcAddress(module_, export_name);
    if (p == nullptr) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
    } else if (free_slot != nullptr) {
      *free_slot = Export{export_name, p};
    }
    return p;
  }

 private:
  HMODULE LoadBeside() {
    char path[MAX_PATH + 16];
    const HMODULE own = OwnModule();
    const DWORD n = own != nullptr ? GetModuleFileNameA(own, path, MAX_PATH) : 0;
    if (n > 0 && n < MAX_PATH) {
      DWORD cut = 0;
      for (DWORD i = 0; i < n; ++i)
        if (path[i] == '\\' || path[i] == '/') cut = i + 1;
      const std::size_t len = std::strlen(name_);
      if (cut > 0 && cut + len < sizeof path) {
        std::memcpy(path + cut, name_, len + 1);
        if (HMODULE m = LoadLibraryA(path)) return m;
      }
    }
    return LoadLibraryA(name_);
  }

  struct Export {
    const char* name;
    FARPROC proc;
  };
  const char* name_;
  bool tried_ = false;
  HMODULE module_ = nullptr;
  Export found_[3] = {};
};

template <typename Fn>
Fn As(FARPROC p) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

using win32::FineTimer;

// Per port: the line rate last set (for a write's wire time) and the error
// flags that a wait's own status polls read and cleared, handed on to the
// driver's next ClearCommError so that no line error goes unreported.
//
// And the looks at the port that stand in for the driver's next query: the
// status poll that ends a write (its queues, taken at once after the bytes
// went) answers the driver's status query that follows it, and a status
// query that found the receive queue empty answers the no-wait read that
// follows it, with nothing read - as a read at the look's time would have.
// A look serves within kLookFreshUs of its poll, with nothing written,
// read, set or waited for in between, and only the query that follows it;
// a byte that came since is seen by the next poll, as if it had come just
// after this one.  Each status query and empty read costs a request of the
// system on some hosts (under Wine a read that finds nothing asks the
// wineserver for the port's time-outs), so a short command makes one look
// where it made three.
struct PortNote {
  HANDLE h = nullptr;
  DWORD rate = 0;
  DWORD flags = 0;
  bool timeouts_known = false;
  DWORD write_multiplier = 0, write_constant = 0;
  bool read_no_wait = false;  // the read time-outs set return at once with what is queued
  bool status_seen = false;  // `status` answers the next status query
  bool quiet_seen = false;   // the receive queue was empty: the next read finds nothing
  COMSTAT status{};
  uint64_t look_us = 0;
};
PortNote notes[8];

// How long a look stands in for a poll of its own: the queries it serves
// follow it within microseconds, in the same call.
constexpr uint64_t kLookFreshUs = 100;

PortNote* NoteOf(HANDLE h, bool create) {
  PortNote* free_note = nullptr;
  for (PortNote& n : notes) {
    if (n.h == h) return &n;
    if (n.h == nullptr && free_note == nullptr) free_note = &n;
  }
  if (!create) return nullptr;
  if (free_note == nullptr) free_note = &notes[0];  // more ports than slots: reuse one
  *free_note = PortNote{};
  free_note->h = h;
  return free_note;
}

// ClearCommError whose flags are kept for the driver's next own call.
BOOL PollComm(HANDLE h, COMSTAT* s) {
  DWORD flags = 0;
  if (!::ClearCommError(h, &flags, s)) return FALSE;
  if (flags != 0) NoteOf(h, true)->flags |= flags;
  return TRUE;
}

void ForgetLooks(HANDLE h) {
  if (PortNote* n = NoteOf(h, false)) n->status_seen = n->quiet_seen = false;
}

// Takes the look that *seen keeps, when it is fresh; a look serves once.
bool TakeLook(PortNote* n, bool PortNote::*seen) {
  const bool fresh = n != nullptr && n->*seen && win32::MonotonicUs() - n->look_us < kLookFreshUs;
  if (n != nullptr) n->*seen = false;
  return fresh;
}

// ---- the serial back-end: the Windows port itself ----

// A write to a UART returns when the bytes are out; a port whose driver
// buffers them (a USB adapter, a port emulated on another system) is
// waited for here: until its transmit queue is empty and its wire time at
// its rate (10 bits a byte) less kWireAllowanceMs has passed, both within
// the write time-outs.
void AwaitSent(HANDLE h, DWORD start, DWORD n) {
  const PortNote* note = NoteOf(h, false);
  DWORD rate = note != nullptr ? note->rate : 0;
  if (rate == 0) {
    DCB d{};
    d.DCBlength = sizeof d;
    if (::GetCommState(h, &d)) rate = d.BaudRate;
  }
  DWORD bound = 8 * n + 1500;
  COMMTIMEOUTS t{};
  if (note != nullptr && note->timeouts_known)
    bound = note->write_multiplier * n + note->write_constant;
  else if (::GetCommTimeouts(h, &t))
    bound = t.WriteTotalTimeoutMultiplier * n + t.WriteTotalTimeoutConstant;
  DWORD wire = rate != 0 ? static_cast<DWORD>((static_cast<unsigned long long>(n) * 10000u + rate - 1) / rate) : 0;
  wire = wire > kWireAllowanceMs ? wire - kWireAllowanceMs : 0;
  if (bound != 0 && wire > bound) wire = bound;  // both waits end at the write time-outs
  COMSTAT s{};
  uint64_t polled_us = 0;  // when s was read
  const auto poll = [&] {
    if (!PollComm(h, &s)) return false;
    polled_us = win32::MonotonicUs();
    return true;
  };
  if (!poll()) return;
  if (s.cbOutQue != 0 || win32::TickCount() - start < wire) {
    FineTimer timer;
    for (;;) {
      const DWORD e = win32::TickCount() - start;
      const bool queued = s.cbOutQue != 0 && e < bound && poll() && s.cbOutQue != 0;
      if (!queued && e >= wire) break;
      ::Sleep(1);
    }
  }
  // The last poll found the transmit queue empty: it answers the driver's
  // status query that follows the write, if that comes at once.
  if (s.cbOutQue != 0) return;
  PortNote* kept = NoteOf(h, true);
  kept->status = s;
  kept->status_seen = true;
  kept->look_us = polled_us;
}

int SerialClearCommError(Handle h, uint32_t* errors, ComStat* stat) {
  DWORD flags = 0;
  COMSTAT s{};
  PortNote* n = NoteOf(AsHandle(h), false);
  if (TakeLook(n, &PortNote::status_seen)) {
    s = n->status;
  } else {
    if (n != nullptr) n->quiet_seen = false;
    if (!::ClearCommError(AsHandle(h), &flags, &s)) return 0;
    if (n != nullptr) n->look_us = win32::MonotonicUs();
  }
  if (n != nullptr) {
    flags |= n->flags;
    n->flags = 0;
    n->quiet_seen = s.cbInQue == 0;
  }
  if (errors != nullptr) *errors = flags;
  if (stat != nullptr) std::memcpy(stat, &s, sizeof s);
  return 1;
}

int SerialRead(Handle h, void* buffer, uint32_t n, uint32_t* read) {
  PortNote* note = NoteOf(AsHandle(h), false);
  const bool quiet = TakeLook(note, &PortNote::quiet_seen);
  if (note != nullptr) note->status_seen = false;
  if (quiet && n > 0 && note->read_no_wait) {
    if (read != nullptr) *read = 0;
    return 1;
  }
  DWORD got = 0;
  const BOOL ok = ::ReadFile(AsHandle(h), buffer, n, &got, nullptr);
  if (read != nullptr) *read = got;
  return ok ? 1 : 0;
}

int SerialWrite(Handle h, const void* buffer, uint32_t n, uint32_t* written) {
  ForgetLooks(AsHandle(h));
  const DWORD start = win32::TickCount();
  DWORD put = 0;
  const BOOL ok = ::WriteFile(AsHandle(h), buffer, n, &put, nullptr);
  if (written != nullptr) *written = put;
  if (ok && put > 0) AwaitSent(AsHandle(h), start, put);
  return ok ? 1 : 0;
}

int SerialSetTimeouts(Handle h, const CommTimeouts* timeouts) {
  if (timeouts == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  COMMTIMEOUTS t;
  std::memcpy(&t, timeouts, sizeof t);
  ForgetLooks(AsHandle(h));
  if (!::SetCommTimeouts(AsHandle(h), &t)) return 0;
  PortNote* n = NoteOf(AsHandle(h), true);
  n->read_no_wait = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                    t.ReadTotalTimeoutConstant == 0;
  n->timeouts_known = true;
  n->write_multiplier = t.WriteTotalTimeoutMultiplier;
  n->write_constant = t.WriteTotalTimeoutConstant;
  return 1;
}

int SerialSetState(Handle h, const Dcb* dcb) {
  if (dcb == nullptr) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DCB d;
  std::memcpy(&d, dcb, sizeof d);
  ForgetLooks(AsHandle(h));
  if (!::SetCommState(AsHandle(h), &d)) return 0;
  NoteOf(AsHandle(h), true)->rate = d.BaudRate;
  return 1;
}

int SerialSetup(Handle h, uint32_t in_queue, uint32_t out_queue) {
  ForgetLooks(AsHandle(h));
  return ::SetupComm(AsHandle(h), in_queue, out_queue) ? 1 : 0;
}

int SerialClose(Handle h) {
  if (PortNote* n = NoteOf(AsHandle(h), false)) *n = PortNote{};
  return ::CloseHandle(AsHandle(h)) ? 1 : 0;
}

// The port keeps its open flags and time-outs (no overlapped I/O), so the
// wait polls the receive queue between sleeps of 1 ms.
int SerialWaitReadable(Handle h, uint32_t ms) {
  const DWORD start = win32::TickCount();
  ForgetLooks(AsHandle(h));
  COMSTAT s{};
  if (!PollComm(AsHandle(h), &s)) return -1;
  if (s.cbInQue != 0) return 1;
  if (ms == 0) return 0;
  FineTimer timer;
  for (;;) {
    ::Sleep(1);
    if (!PollComm(AsHandle(h), &s)) return -1;
    if (s.cbInQue != 0) return 1;
    if (win32::TickCount() - start >= ms) return 0;
  }
}

// Whether a Windows port's device has gone away.  A no-wait read of a
// hung-up port succeeds with nothing read, just as a read of a quiet line
// does, so the read says nothing; the status query says it: it fails with
// ERROR_NOT_READY on a terminal that has hung up (Wine), and with one of the
// other device errors on an adapter pulled out.  A query that works (its
// flags are kept for the driver's next own call) or fails for any other
// reason is no hang-up.  The thread's last error stays as it was: the
// driver reports the failed call's own error when the device is still there.
bool SerialHungUp(Handle h) {
  const DWORD kept = ::GetLastError();
  ForgetLooks(AsHandle(h));
  COMSTAT s{};
  if (PollComm(AsHandle(h), &s)) {
    ::SetLastError(kept);
    return false;
  }
  const DWORD e = ::GetLastError();
  ::SetLastError(kept);
  switch (e) {
    case ERROR_NOT_READY:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
      return true;
    default:
      return false;
  }
}

const win32::PortOps kSerialOps = {SerialClearCommError, SerialRead,  SerialWrite, SerialSetTimeouts,
                                   SerialSetState,       SerialSetup, SerialClose, SerialWaitReadable};

// The operations behind a handle: a network port's, else the Windows port's.
const win32::PortOps& OpsOf(Handle h) {
  const win32::PortOps* net = win32::NetworkOpsOf(h);
  return net != nullptr ? *net : kSerialOps;
}

class Win32Platform final : public Platform {
 public:
  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override {
    return OpsOf(h).clear_comm_error(h, errors, stat);
  }
  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override {
    return OpsOf(h).read(h, buffer, n, read);
  }
  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override {
    return OpsOf(h).write(h, buffer, n, written);
  }
  int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) override { return OpsOf(h).set_timeouts(h, timeouts); }
  int SetCommState(Handle h, const Dcb* dcb) override { return OpsOf(h).set_state(h, dcb); }
  int BuildCommDCB(const char* definition, Dcb* dcb) override {
    if (dcb == nullptr) {
      ::SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    DCB d;
    std::memcpy(&d, dcb, sizeof d);
    if (!::BuildCommDCBA(definition, &d)) return 0;
    std::memcpy(dcb, &d, sizeof d);
    return 1;
  }
  int SetupComm(Handle h, uint32_t in_queue, uint32_t out_queue) override {
    return OpsOf(h).setup(h, in_queue, out_queue);
  }
  int CloseHandle(Handle h) override { return OpsOf(h).close(h); }
  uint32_t GetLastError() override { return ::GetLastError(); }
  void SetLastError(uint32_t error) override { ::SetLastError(error); }

  Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                          uint32_t flags, Handle template_file, char output, int final_flag) override {
    char url[256];
    if (NetworkEntry(name, final_flag, url, sizeof url)) return win32::OpenNetworkPort(name, url, final_flag);
    auto fn = As<SwitchCreateFileFn>(relay_.Proc("SwitchCreateFile"));
    if (fn == nullptr) return kInvalidHandle;
    name = LocalName(name, final_flag);
    return FromHandle(fn(name, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security), disposition, flags,
                         AsHandle(template_file), output, final_flag));
  }
  Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                            uint32_t flags, Handle template_file, char output, const char* mode,
                            int final_flag) override {
    char url[256];
    if (NetworkEntry(name, final_flag, url, sizeof url)) {
      // No switch stands before a network port; the arguments are checked
      // as the selector library checks them.
      const bool mode_ok = mode != nullptr && (lstrcmpiA(mode, "INT") == 0 || lstrcmpiA(mode, "EXT") == 0);
      if (output < '0' || output > '4' || !mode_ok) {
        ::SetLastError(kOpenCodeFirst);
        return kInvalidHandle;
      }
      return win32::OpenNetworkPort(name, url, final_flag);
    }
    auto fn = As<DvSwitchCreateFileFn>(selector_.Proc("DvSwitchCreateFile"));
    if (fn == nullptr) return kInvalidHandle;
    name = LocalName(name, final_flag);
    return FromHandle(fn(name, access, share, static_cast<LPSECURITY_ATTRIBUTES>(security), disposition, flags,
                         AsHandle(template_file), output, mode, final_flag));
  }
  uint32_t DvGetCommError() override {
    auto fn = As<DvGetCommErrorFn>(selector_.Proc("DvGetCommError"));
    return fn != nullptr ? fn() : static_cast<uint32_t>(kCeMode);
  }
  int EnterStream(const char* port) override {
    auto fn = As<StreamFn>(relay_.Proc("EnterStream"));
    return fn != nullptr ? fn(port) : 0;
  }
  int ExitStream(const char* port) override {
    auto fn = As<StreamFn>(relay_.Proc("ExitStream"));
    return fn != nullptr ? fn(port) : 0;
  }

  uint32_t GetTickCount() override { return win32::TickCount(); }
  uint64_t MicrosecondClock() override { return win32::MonotonicUs(); }

  int WaitReadable(Handle h, uint32_t ms) override { return OpsOf(h).wait_readable(h, ms); }
  // Only a Windows port is asked: a network port's operations (network.h)
  // carry no hang-up test, so one is taken as still there.
  bool PortHungUp(Handle h) override { return win32::NetworkOpsOf(h) == nullptr && SerialHungUp(h); }
  // A Windows handle holds nothing of the device past the process's end.
  void EndExclusiveHold(Handle) override {}
  void Sleep(uint32_t ms) override { win32::SleepMs(ms); }

  uint32_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* buffer,
                                   uint32_t size, const char* file) override {
    return ::GetPrivateProfileStringA(section, key, def, buffer, size, file);
  }
  uint32_t GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) override {
    return ::GetPrivateProfileIntA(section, key, def, file);
  }
  int WritePrivateProfileString(const char* section, const char* key, const char* value,
                                const char* file) override {
    return ::WritePrivateProfileStringA(section, key, value, file) ? 1 : 0;
  }

  int FileExists(const char* name) override {
    if (name == nullptr || name[0] == 0) return 0;
    const DWORD a = GetFileAttributesA(name);
    return (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0) ? 1 : 0;
  }
  int AppendToFile(const char* name, const void* data, uint32_t n) override {
    const HANDLE f = CreateFileA(name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    const auto* p = static_cast<const unsigned char*>(data);
    uint32_t done = 0;
    while (done < n) {
      DWORD put = 0;
      if (!::WriteFile(f, p + done, n - done, &put, nullptr) || put == 0) break;
      done += put;
    }
    ::CloseHandle(f);
    return done == n ? 1 : 0;
  }

  uint32_t GetModuleFileName(ModuleHandle module, char* buffer, uint32_t size) override {
    return GetModuleFileNameA(static_cast<HMODULE>(module), buffer, size);
  }
  bool HasDrive(const char* name) const override { return name != nullptr && name[0] != 0 && name[1] == ':'; }
  bool IsFolderSeparator(char c) const override { return c == '\\'; }
  char FolderSeparator() const override { return '\\'; }

  int MessageBox(const char* text, const char* caption) override {
    return MessageBoxA(nullptr, text, caption, MB_OK);
  }
  void* LoadWaitCursor() override { return LoadCursorA(nullptr, IDC_WAIT); }
  void* SetCursor(void* cursor) override { return ::SetCursor(static_cast<HCURSOR>(cursor)); }

  void* Allocate(std::size_t n) override { return std::malloc(n); }
  void Free(void* p) override { std::free(p); }

  int IsBadReadPtr(const void* p, std::size_t n) override { return ::IsBadReadPtr(p, n) ? 1 : 0; }
  int IsBadWritePtr(void* p, std::size_t n) override { return ::IsBadWritePtr(p, n) ? 1 : 0; }

  uint32_t GetVersion() override { return ::GetVersion(); }
  ModuleHandle LoadLibrary(const char* name) override { return LoadLibraryA(name); }
  void* GetProcAddress(ModuleHandle module, const char* name) override {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
  }
  int FreeLibrary(ModuleHandle module) override { return ::FreeLibrary(static_cast<HMODULE>(module)) ? 1 : 0; }
  int CallUTRegister(void* ut_register, ModuleHandle module, const char* dll16, const char* init_name,
                     const char* proc_name, ThunkEntry* entry, void* callback, void* buffer) override {
    if (ut_register == nullptr) return 0;
    auto fn = reinterpret_cast<UTRegisterFn>(ut_register);
    return fn(static_cast<HMODULE>(module), const_cast<LPSTR>(dll16), const_cast<LPSTR>(init_name),
              const_cast<LPSTR>(proc_name), entry, reinterpret_cast<FARPROC>(callback), buffer)
               ? 1
               : 0;
  }
  void CallUTUnRegister(void* ut_unregister, ModuleHandle module) override {
    if (ut_unregister != nullptr) reinterpret_cast<UTUnRegisterFn>(ut_unregister)(static_cast<HMODULE>(module));
  }
  uint32_t CallThunk(ThunkEntry entry, void* block, uint32_t number, void** translation_list) override {
    if (entry == nullptr) {
      ::SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    return reinterpret_cast<UT32Proc>(entry)(block, number, translation_list);
  }

 private:
  // The network URL of a COM name when it is to be opened as one: its
  // [Ports] entry, read at a set-up open or when the name last led to the
  // network (its port open, or its server gone).
  static bool NetworkEntry(const char* name, int final_flag, char* url, uint32_t size) {
    return (final_flag != 0 || win32::LedToNetwork(name)) && win32::NetworkUrlOf(name, url, size);
  }

  // The local port that COM name `name` (COM1 to COM9) leads to: the
  // name its [Ports] entry gives when that is "COMn" (n from 1 to 255, any
  // letter case), else name itself.
  const char* LocalName(const char* name, int final_flag) {
    if (name == nullptr || lstrlenA(name) != 4 || _strnicmp(name, "COM", 3) != 0 || name[3] < '1' || name[3] > '9')
      return name;
    LocalEntry& e = local_[name[3] - '0'];
    if (final_flag != 0 || !e.read) {
      char value[16] = {};
      GetPrivateProfileStringA("Ports", name, "", value, sizeof value, "TALVO.INI");
      e.read = true;
      e.name[0] = 0;
      int n = 0;
      const char* p = value + 3;
      const bool com = _strnicmp(value, "COM", 3) == 0 && *p >= '1' && *p <= '9';
      for (; com && *p >= '0' && *p <= '9' && n <= 255; ++p) n = n * 10 + (*p - '0');
      if (com && *p == 0 && n >= 1 && n <= 255) std::snprintf(e.name, sizeof e.name, "COM%d", n);
    }
    return e.name[0] != 0 ? e.name : name;
  }
  struct LocalEntry {
    bool read = false;
    char name[8] = {};
  };
  LocalEntry local_[10];

  SwitchLibrary relay_{"relayw32.dll"};
  SwitchLibrary selector_{"dvselw32.dll"};
};

}  // namespace

Platform& HostPlatform() {
  static Win32Platform platform;
  return platform;
}

}  // namespace tlv
