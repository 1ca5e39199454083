// Windows checks that the application scenario does not cover, run under
// Wine by scripts/e2e-wine while the emulator serves COM1:
//
//   tlv_e2e_switch BIN_DIR        the stand-in switch libraries' rules on COM1
//                                 (exclusive open, "in place", a stale holder
//                                 record, the selector's settings check,
//                                 stream locks seen by another process) and
//                                 the DLL's version resource
//   tlv_e2e_switch --lonely DLL   a tlv32225.dll without switch libraries beside
//                                 it or on the search path: Login fails cleanly
//
// The other modes are the second process of the cross-process checks.
// Exit status 0 when every check passed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ports.h"
#include "talvo.h"

namespace {

using SwitchCreateFileFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE, char,
                                           int);
using DvSwitchCreateFileFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE,
                                             char, LPCSTR, int);
using DvGetCommErrorFn = DWORD(WINAPI*)(void);
using StreamFn = int(WINAPI*)(LPCSTR);

// Bit 29 is set in both values. Windows reserves that bit for codes that applications define, so
// no system error can be mistaken for them.
constexpr DWORD kInPlace = 0x20000001u;
constexpr DWORD kBadSettings = 0x20000002u;

// Rules and Lonely turn this into the exit status. A child process has its own counter, so the
// parent learns of a child's failure through RunSelf's result alone.
int failures = 0;

// A failed check is counted and the run goes on, so one run can show several failures; callers
// return early themselves where later steps need the result. Flushing after the line keeps it even
// if a later call crashes.
void Check(bool ok, const char* what, unsigned long detail = 0) {
  std::printf("%s  %s (%lu)\n", ok ? "ok  " : "FAIL", what, detail);
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Entry points of the two libraries, null until Load fills them. Nothing unloads the libraries, so
// the pointers stay valid until the process ends.
struct Switches {
  SwitchCreateFileFn open = nullptr;
  DvSwitchCreateFileFn dv_open = nullptr;
  DvGetCommErrorFn dv_error = nullptr;
  StreamFn enter = nullptr;
  StreamFn exit = nullptr;
};

// A null module gives a null pointer, so callers can skip checking LoadLibraryA and test just the
// functions.
template <typename Fn>
Fn Proc(HMODULE m, const char* name) {
  return m != nullptr ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// Looks the functions up by undecorated name, so an export decorated the stdcall way, such as
// _Name@4, would count as absent. On false some pointers may be null and the caller must not use
// them.
bool Load(const std::string& bin, Switches* s) {
  const HMODULE relay = LoadLibraryA((bin + "\\relayw32.dll").c_str());
  const HMODULE selector = LoadLibraryA((bin + "\\dvselw32.dll").c_str());
  s->open = Proc<SwitchCreateFileFn>(relay, "SwitchCreateFile");
  s->enter = Proc<StreamFn>(relay, "EnterStream");
  s->exit = Proc<StreamFn>(relay, "ExitStream");
  s->dv_open = Proc<DvSwitchCreateFileFn>(selector, "DvSwitchCreateFile");
  s->dv_error = Proc<DvGetCommErrorFn>(selector, "DvGetCommError");
  const bool ok = s->open && s->enter && s->exit && s->dv_open && s->dv_error;
  Check(ok, "the switch libraries load and export their functions by plain name");
  return ok;
}

// Asks for COM1 with share mode 0. While this process holds the port, final flag 0 gets an invalid
// handle with kInPlace, and 1 gets the handle already held.
HANDLE Open(const Switches& s, int final_flag) {
  return s.open("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr, '-', final_flag);
}

// Runs this program again with arguments; its exit status.
DWORD RunSelf(const std::string& args) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  // The quotes keep a program path with spaces together as one argument.
  std::string command = std::string("\"") + self + "\" " + args;
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Handles are not inherited (FALSE), so the child does not receive the parent's COM1 handle and
  // its own open is a real second one. 255 differs from the 0, 1 and 2 that main returns.
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 255;
  // A child still running after 30 seconds yields STILL_ACTIVE (259) below, which callers treat as
  // a failure because it is not 0.
  WaitForSingleObject(pi.hProcess, 30000);
  DWORD code = 255;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

// Reads the resource from the file without loading the DLL. A size of 0 means no resource: both
// checks then fail without a query.
void VersionResource(const std::string& dll) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(dll.c_str(), &ignored);
  std::string data(size, '\0');
  VS_FIXEDFILEINFO* fixed = nullptr;
  char* text = nullptr;
  UINT n = 0;
  const bool have = size > 0 && GetFileVersionInfoA(dll.c_str(), 0, size, &data[0]);
  // The major number is in the high 16 bits, so 2.25 is 2 * 65536 + 25 = 131097, the detail
  // printed. The pointers that VerQueryValueA returns lead into data, which must outlive them.
  const bool fixed_ok = have && VerQueryValueA(&data[0], "\\", reinterpret_cast<void**>(&fixed), &n) &&
                        fixed->dwFileVersionMS == ((2u << 16) | 25u);
  Check(fixed_ok, "tlv32225.dll's file version is 2.25", fixed != nullptr ? fixed->dwFileVersionMS : 0);
  // 0409 is US English and 04E4 is code page 1252; the text is found just under this exact pair.
  const bool text_ok =
      have && VerQueryValueA(&data[0], "\\StringFileInfo\\040904E4\\FileVersion", reinterpret_cast<void**>(&text), &n) &&
      std::strcmp(text, "2.25") == 0;
  Check(text_ok, "its version text is \"2.25\"");
}

// The record that a process which ended without closing COM1 leaves for a
// later process that got the same id: this process's id with another start
// time, and a handle value that here names some other character device.
void StaleHolderRecord(const Switches& s) {
  // OpenFileMappingA does not create anything, so a null result means that no such shared record
  // exists at this moment.
  const HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, tlvswitch::kRegistryName);
  auto* r = mapping != nullptr ? static_cast<tlvswitch::Registry*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0))
                               : nullptr;
  Check(r != nullptr, "the holders' record is shared", GetLastError());
  const HANDLE other = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  Check(other != INVALID_HANDLE_VALUE && GetFileType(other) == FILE_TYPE_CHAR, "NUL is a character device");
  if (r == nullptr || other == INVALID_HANDLE_VALUE) return;
  FILETIME started{}, exited{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &started, &exited, &kernel, &user);
  // FILETIME counts 100 ns steps in two 32-bit halves. The union lets the subtraction borrow from
  // the high half when the low half is too small.
  ULARGE_INTEGER earlier;
  earlier.LowPart = started.dwLowDateTime;
  earlier.HighPart = started.dwHighDateTime;
  earlier.QuadPart -= 10000000u;  // one second before this process
  tlvswitch::Holder& rec = r->port[1];
  // Id and handle both look valid for this process, so the start time is what gives the record
  // away as stale.
  rec.pid = GetCurrentProcessId();
  rec.started.dwLowDateTime = earlier.LowPart;
  rec.started.dwHighDateTime = earlier.HighPart;
  rec.handle = static_cast<DWORD>(reinterpret_cast<uintptr_t>(other));

  const HANDLE h = Open(s, 0);
  DWORD flags = 0;
  // ClearCommError fails on a handle that is not a communications device, so its success shows
  // that h is the port and not NUL.
  Check(h != INVALID_HANDLE_VALUE && h != other && ClearCommError(h, &flags, nullptr),
        "a stale record of this id: the port is opened afresh, not \"in place\"", GetLastError());
  DWORD info = 0;
  // This call fails on a closed handle, so success proves that the open did not close what the
  // stale record named.
  Check(GetHandleInformation(other, &info) != 0, "the handle the stale record named is left alone");
  // The fresh open has replaced the stale record with a valid one, so flag 0 is now answered as
  // for any port this process holds.
  const HANDLE again = Open(s, 0);
  Check(again == INVALID_HANDLE_VALUE && GetLastError() == kInPlace, "then the port is in place", GetLastError());
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  CloseHandle(other);
  UnmapViewOfFile(r);
  CloseHandle(mapping);
}

// The steps depend on each other: the port must be held for the first refusals, closed before the
// selector's checks, and closed again before StaleHolderRecord.
int Rules(const std::string& bin) {
  Switches s;
  if (!Load(bin, &s)) return 1;
  VersionResource(bin + "\\tlv32225.dll");

  const HANDLE h = Open(s, 1);
  Check(h != INVALID_HANDLE_VALUE, "SwitchCreateFile opens COM1", GetLastError());
  if (h == INVALID_HANDLE_VALUE) return 1;
  // A refused open: invalid handle and the expected last error.
  auto refused = [](HANDLE r, DWORD want, const char* what) {
    // Read first, before the printing in Check can change the last error.
    const DWORD e = GetLastError();
    Check(r == INVALID_HANDLE_VALUE && e == want, what, e);
  };
  refused(Open(s, 0), kInPlace, "again with final flag 0: in place (0x20000001)");
  // No second handle is made, so the one CloseHandle below frees the port.
  Check(Open(s, 1) == h, "again with final flag 1: the handle it holds", GetLastError());
  refused(s.dv_open("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr, '1', "EXT", 0),
          kInPlace, "the selector library sees the port the relay library opened");
  Check(RunSelf("--child-open \"" + bin + "\"") == 0, "another process gets access denied");
  CloseHandle(h);

  // The port is free here, so the refusal comes from the settings and not from a holder.
  refused(s.dv_open("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr, '-', "INT", 1),
          kBadSettings, "the selector refuses the output '-' with 0x20000002");
  refused(s.dv_open("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr, '2', "NONE", 1),
          kBadSettings, "the selector refuses the mode NONE with 0x20000002");
  // Port name and mode are in lower case here, which must be accepted as well.
  const HANDLE d =
      s.dv_open("com1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr, '2', "ext", 1);
  Check(d != INVALID_HANDLE_VALUE, "closed, the port opens again through the selector", GetLastError());
  DWORD flags = s.dv_error();
  Check(flags == 0, "DvGetCommError on a quiet line", flags);
  CloseHandle(d);
  flags = s.dv_error();
  Check(flags == 0x8000, "DvGetCommError after the close: CE_MODE", flags);
  StaleHolderRecord(s);

  // Entries by one process are counted: after two, one exit still leaves the stream held, which
  // the child then confirms.
  Check(s.enter("COM1") == 1 && s.enter("COM1") == 1, "EnterStream twice (nested)");
  Check(s.exit("COM1") == 1, "ExitStream once");
  const DWORD t = GetTickCount();
  const DWORD child = RunSelf("--child-stream \"" + bin + "\"");
  Check(child == 0, "another process cannot enter while it is held (ms)", GetTickCount() - t);
  Check(s.exit("COM1") == 1, "ExitStream again");
  Check(RunSelf("--child-stream-free \"" + bin + "\"") == 0, "released, another process enters");
  Check(s.exit("COM1") == 0 && s.enter("") == 0, "ExitStream without EnterStream, EnterStream of no port");
  return failures == 0 ? 0 : 1;
}

// The function types come from talvo.h through decltype, so the calls follow the header's
// signatures. Proc's null result covers both a failed load and a missing export.
int Lonely(const std::string& dll) {
  const HMODULE m = LoadLibraryA(dll.c_str());
  auto login = Proc<decltype(&::Login)>(m, "Login");
  auto last = Proc<decltype(&::GetLastTalvoError)>(m, "GetLastTalvoError");
  auto lock = Proc<decltype(&::LockComPort)>(m, "LockComPort");
  if (login == nullptr || last == nullptr || lock == nullptr) {
    Check(false, "load the lonely DLL");
    return 1;
  }
  const DWORD t = GetTickCount();
  const int r = login(1);
  // The code is fetched straight after Login, before another library call could replace it.
  const unsigned code = last();
  const DWORD ms = GetTickCount() - t;
  Check(r == 0 && code == 202, "without relayw32.dll Login fails with 202", code);
  // A limit of one second shows that Login gives up without waiting or trying again for long.
  Check(ms < 1000, "at once (ms)", ms);
  Check(lock() == 0, "LockComPort gives 0");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2) return Rules(argv[1]);
  if (argc == 3 && std::strcmp(argv[1], "--lonely") == 0) return Lonely(argv[2]);
  // Child modes load their own copies of the libraries first. Exit status 0 means that the
  // expected outcome was seen, which for --child-open and --child-stream is a refusal.
  if (argc == 3) {
    Switches s;
    if (!Load(argv[2], &s)) return 1;
    if (std::strcmp(argv[1], "--child-open") == 0)
      return Open(s, 1) == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED ? 0 : 1;
    if (std::strcmp(argv[1], "--child-stream") == 0) return s.enter("COM1") == 0 ? 0 : 1;
    if (std::strcmp(argv[1], "--child-stream-free") == 0) return s.enter("COM1") == 1 && s.exit("COM1") == 1 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s BIN_DIR | --lonely DLL\n", argv[0]);
  return 2;
}
