// The platform seam: every operation the driver needs of the operating
// system, in one table.  The driver above this line knows nothing of the
// host; each host supplies one implementation (posix/, win32/), and the tests
// supply a simulated one with a virtual clock and fault injection.
//
// The operations keep the shapes of the Windows calls the driver was written
// against (results 1/0 with a thread-local last error, -1 for an invalid
// handle, the COMSTAT/DCB/COMMTIMEOUTS records), so that the Windows build is
// a one-to-one forward and every other host emulates the same results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlv {

using Handle = std::intptr_t;
constexpr Handle kInvalidHandle = -1;
using ModuleHandle = void*;

// Windows comm error flags as ClearCommError reports them.
enum CommFlag : uint32_t {
  kCeRxOver = 0x0001,
  kCeOverrun = 0x0002,
  kCeRxParity = 0x0004,
  kCeFrame = 0x0008,
  kCeBreak = 0x0010,
  kCeTxFull = 0x0100,
  kCeMode = 0x8000,
};

// Same layout as the Windows COMSTAT record: 32 bits of line status bits,
// then the receive and transmit queue counts.
struct ComStat {
  uint32_t status_bits;
  uint32_t cbInQue;
  uint32_t cbOutQue;
};
static_assert(sizeof(ComStat) == 12);

// Same layout as the Windows COMMTIMEOUTS record.
struct CommTimeouts {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};
static_assert(sizeof(CommTimeouts) == 20);

// The time-outs that the driver gives every port it opens: a read returns
// at once with what is queued; a write may take 8 ms a byte plus 1500 ms.
inline constexpr CommTimeouts kNoWaitTimeouts = {0xFFFFFFFFu, 0, 0, 8, 1500};

// Same layout as the Windows DCB record (28 bytes).  The bit fields of the
// third word are reached through the accessors below so that the layout
// does not depend on the compiler's bit-field order.
struct Dcb {
  uint32_t DCBlength;
  uint32_t BaudRate;
  uint32_t flags;
  uint16_t wReserved;
  uint16_t XonLim;
  uint16_t XoffLim;
  uint8_t ByteSize;
  uint8_t Parity;    // 0 = none
  uint8_t StopBits;  // 0 = one stop bit
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  uint16_t wReserved1;
};
static_assert(sizeof(Dcb) == 28);

// Bit positions in Dcb::flags.
namespace dcb {
constexpr uint32_t kBinary = 1u << 0;
constexpr uint32_t kParity = 1u << 1;
constexpr uint32_t kOutxCtsFlow = 1u << 2;
constexpr uint32_t kOutxDsrFlow = 1u << 3;
constexpr int kDtrControlShift = 4;  // 2 bits
constexpr uint32_t kDsrSensitivity = 1u << 6;
constexpr uint32_t kTxContinueOnXoff = 1u << 7;
constexpr uint32_t kOutX = 1u << 8;
constexpr uint32_t kInX = 1u << 9;
constexpr uint32_t kErrorChar = 1u << 10;
constexpr uint32_t kNull = 1u << 11;
constexpr int kRtsControlShift = 12;  // 2 bits
constexpr uint32_t kAbortOnError = 1u << 14;

constexpr uint32_t kDtrControlDisable = 0, kDtrControlEnable = 1, kDtrControlHandshake = 2;
constexpr uint32_t kRtsControlDisable = 0, kRtsControlEnable = 1, kRtsControlHandshake = 2;

inline uint32_t DtrControl(const Dcb& d) { return (d.flags >> kDtrControlShift) & 3u; }
inline uint32_t RtsControl(const Dcb& d) { return (d.flags >> kRtsControlShift) & 3u; }
inline void SetDtrControl(Dcb& d, uint32_t v) {
  d.flags = (d.flags & ~(3u << kDtrControlShift)) | ((v & 3u) << kDtrControlShift);
}
inline void SetRtsControl(Dcb& d, uint32_t v) {
  d.flags = (d.flags & ~(3u << kRtsControlShift)) | ((v & 3u) << kRtsControlShift);
}
}  // namespace dcb

// Fixed open arguments of the switch libraries.
constexpr uint32_t kGenericReadWrite = 0xC0000000u;
constexpr uint32_t kOpenExisting = 3;

// Last-error values the switch libraries give a meaning of their own.
constexpr uint32_t kOpenPortInPlace = 0x20000001u;
constexpr uint32_t kOpenBadSettings = 0x20000002u;     // the open's arguments were refused
constexpr uint32_t kOpenNoAnswer = 0x20000003u;        // the box did not answer
constexpr uint32_t kOpenSendFailed = 0x20000004u;      // sending failed; the error query tells why
constexpr uint32_t kOpenSetupFailed = 0x20000005u;     // time-outs or line settings not applied
constexpr uint32_t kOpenDefinitionFailed = 0x20000006u;  // line settings not built from their text
constexpr uint32_t kOpenLineError = 0x20000007u;       // a line error; the error query tells which
constexpr uint32_t kOpenCodeFirst = kOpenBadSettings;
constexpr uint32_t kOpenCodeLast = kOpenLineError;

// The Win32s universal-thunk entry: block, user value (operation number),
// translation list.  On the 32-bit Windows build this is called with the
// standard calling convention; the simulated platform hands out an opaque
// value and performs the call itself, so the driver never calls it directly.
using ThunkEntry = void*;

// What of a write's wire time may still be on its way when the write
// returns: the bytes of a short frame (up to 10 bytes at 1200 baud) that
// reach the far end within the shortest reply time-out (200 ms) with room
// to spare.  Longer frames wait for the rest of their wire time.
constexpr uint32_t kWireAllowanceMs = 100;

class Platform {
 public:
  virtual ~Platform() = default;

  // ---- serial port (Windows kernel semantics: 1 = success, 0 = failure
  //      with the reason in GetLastError) ----
  virtual int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) = 0;
  virtual int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) = 0;
  // On the hosts (posix/, win32/) a write returns once the bytes have left
  // the port, as a write to a UART does on Windows: its output queue is
  // empty (within the write time-outs), and on a port that reports an empty
  // queue while the bytes are still on their way, their wire time at the
  // port's rate less kWireAllowanceMs has passed since the write began.
  virtual int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) = 0;
  virtual int SetCommTimeouts(Handle h, const CommTimeouts* timeouts) = 0;
  virtual int SetCommState(Handle h, const Dcb* dcb) = 0;
  virtual int BuildCommDCB(const char* definition, Dcb* dcb) = 0;
  virtual int SetupComm(Handle h, uint32_t in_queue, uint32_t out_queue) = 0;
  virtual int CloseHandle(Handle h) = 0;
  virtual uint32_t GetLastError() = 0;
  virtual void SetLastError(uint32_t error) = 0;

  // ---- switch libraries (relay: SwitchCreateFile, EnterStream, ExitStream;
  //      switch selector: DvSwitchCreateFile, DvGetCommError) ----
  virtual Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                  uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                  int final_flag) = 0;
  virtual Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security,
                                    uint32_t disposition, uint32_t flags, Handle template_file, char output,
                                    const char* mode, int final_flag) = 0;
  virtual uint32_t DvGetCommError() = 0;
  virtual int EnterStream(const char* port) = 0;
  virtual int ExitStream(const char* port) = 0;

  // ---- millisecond tick counter (wraps at 2^32) ----
  virtual uint32_t GetTickCount() = 0;
  // ---- a monotonic clock in microseconds, for the times the tick counter
  //      is too coarse to tell: whether a byte came before the frame just
  //      written could have left the line (a short frame's wire time is a
  //      millisecond or two).  Reading it moves no simulated time on. ----
  virtual uint64_t MicrosecondClock() = 0;

  // ---- waits that give the processor back.  Every waiting loop of the
  //      driver polls the port and then blocks here until the next event
  //      can have happened or its deadline, whichever comes first. ----
  // Returns 1 as soon as received bytes are pending on the port, 0 when ms
  // milliseconds have passed without any, -1 at once when the port cannot
  // be waited on (an invalid handle, a device that has gone away).
  virtual int WaitReadable(Handle h, uint32_t ms) = 0;
  // Whether the device behind h has gone away (a hung-up terminal, an
  // unplugged adapter) with nothing left to read.  Asked only after a
  // serial call on h failed, to tell a device that is gone from a call
  // that failed; a platform that cannot tell says no.
  virtual bool PortHungUp(Handle) { return false; }
  // Gives up the exclusive hold of port h for the process's end: the
  // handle stays open with its lock, but once the process is gone nothing
  // of it keeps others off the device (a pseudo-terminal that its other
  // end keeps open would otherwise stay exclusive).  A platform whose
  // handles hold nothing beyond the process does nothing.
  virtual void EndExclusiveHold(Handle) {}
  // Returns after at least ms milliseconds of the tick counter.
  virtual void Sleep(uint32_t ms) = 0;

  // ---- private-profile (settings-style) files.  A bare file name refers to
  //      the platform's settings folder. ----
  virtual uint32_t GetPrivateProfileString(const char* section, const char* key, const char* def, char* buffer,
                                           uint32_t size, const char* file) = 0;
  virtual uint32_t GetPrivateProfileInt(const char* section, const char* key, int def, const char* file) = 0;
  virtual int WritePrivateProfileString(const char* section, const char* key, const char* value,
                                        const char* file) = 0;

  // ---- files ----
  // 1 when name is a file (not a folder) that the private-profile calls
  // read: where they read only some files (the POSIX profile service: a
  // regular file of at most 1 MiB that can be read), the others count as
  // missing, so that a language file is either used or reported as missing.
  virtual int FileExists(const char* name) = 0;
  // Opens name for appending (created when missing, never truncated, raw
  // bytes, shared for reading and writing), writes n bytes, closes it.
  // Returns 1 when every byte was written.
  virtual int AppendToFile(const char* name, const void* data, uint32_t n) = 0;

  // ---- the library's own file name, and the host's path conventions ----
  virtual uint32_t GetModuleFileName(ModuleHandle module, char* buffer, uint32_t size) = 0;
  // Whether a name already names its folder from the root ("C:..." on
  // Windows, "/..." on POSIX) and so is not put in the library's folder.
  virtual bool HasDrive(const char* name) const = 0;
  virtual bool IsFolderSeparator(char c) const = 0;
  virtual char FolderSeparator() const = 0;

  // ---- user interface ----
  // A message box with no owner, an OK button and no icon; returns when
  // the user has closed it (at once on hosts without a desktop).
  virtual int MessageBox(const char* text, const char* caption) = 0;
  virtual void* LoadWaitCursor() = 0;
  virtual void* SetCursor(void* cursor) = 0;  // returns the cursor it replaces

  // ---- memory (the delayed log's ring) ----
  virtual void* Allocate(std::size_t n) = 0;
  virtual void Free(void* p) = 0;

  // ---- pointer tests: nonzero when the n bytes at p cannot be read /
  //      written by the process.  Must never crash. ----
  virtual int IsBadReadPtr(const void* p, std::size_t n) = 0;
  virtual int IsBadWritePtr(void* p, std::size_t n) = 0;

  // ---- version, loader and the Win32s universal thunk ----
  virtual uint32_t GetVersion() = 0;
  virtual ModuleHandle LoadLibrary(const char* name) = 0;
  virtual void* GetProcAddress(ModuleHandle module, const char* name) = 0;
  virtual int FreeLibrary(ModuleHandle module) = 0;
  // Calls the UTRegister entry found by GetProcAddress.
  virtual int CallUTRegister(void* ut_register, ModuleHandle module, const char* dll16, const char* init_name,
                             const char* proc_name, ThunkEntry* entry, void* callback, void* buffer) = 0;
  // Calls the UTUnRegister entry found by GetProcAddress.
  virtual void CallUTUnRegister(void* ut_unregister, ModuleHandle module) = 0;
  // Calls the thunk entry that UTRegister filled in.
  virtual uint32_t CallThunk(ThunkEntry entry, void* block, uint32_t number, void** translation_list) = 0;
};

// The platform of the host the library was built for (posix/ or win32/).
Platform& HostPlatform();

}  // namespace tlv
