// The POSIX host: the pieces behind PosixPlatform, each in its own file so
// that the real-platform tests can drive them directly.
//
//  - serial.cpp    the port handles and the serial operations, over the
//                  back-end of each port (backend.h); the serial back-end
//                  on termios,
//  - network.cpp   the network back-end: RFC 2217 and raw TCP,
//  - switch.cpp    the stand-in switch libraries (opening "COMn" through the
//                  settings file, the exclusive open, the stream locks),
//  - device.cpp    the device behind a port: exclusive use, low latency,
//                  the FTDI latency timer, a device that went away
//                  (device.h),
//  - files.cpp     the settings folder, files, the library's own path,
//  - clock.cpp     the one monotonic clock,
//  - pointers.cpp  pointer tests that never fault.
//
// Errors are reported the Windows way: a result of 0 (or -1 for a handle)
// and a thread-local last-error number.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "platform/profile/settings_path.h"

struct addrinfo;  // <netdb.h>

namespace tlv::posix {

// Windows error numbers that this host reports.
enum : uint32_t {
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorGenFailure = 31,  // also: the device is gone (hung up, unplugged)
  kErrorNotSupported = 50,
  kErrorInvalidParameter = 87,
  kErrorCallNotImplemented = 120,
  kErrorSemTimeout = 121,
  kErrorInsufficientBuffer = 122,
  kErrorModNotFound = 126,
  kErrorProcNotFound = 127,
};

uint32_t LastError();
void SetLastError(uint32_t error);
// Stores the Windows number that stands for errno value e.
void SetLastErrno(int e);

// ---- serial (serial.cpp) ----
// Registers an open terminal descriptor as a port handle; port is the COM
// number it was opened for.  0 when the table is full.
int AddPort(int fd, int port);
// The COM number a handle was opened for, 0 when it is not a port handle.
int PortOf(Handle h);
// The most recent handle registered for COM port n, or -1.
Handle HandleOfPort(int port);
// Whether the far end of a port handle has gone (true for no port).
bool PortGone(Handle h);

int ClearCommError(Handle h, uint32_t* errors, ComStat* stat);
int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read);
int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written);
int SetCommTimeouts(Handle h, const CommTimeouts* timeouts);
int SetCommState(Handle h, const Dcb* dcb);
int BuildCommDCB(const char* definition, Dcb* dcb);
int SetupComm(Handle h, uint32_t in_queue, uint32_t out_queue);
int CloseHandle(Handle h);
// 1 as soon as bytes are pending, 0 after ms milliseconds, -1 when the
// handle is invalid or the device gone.
int WaitReadable(Handle h, uint32_t ms);
// Whether the terminal of h has hung up with no input left (false for a
// handle that is not a port).
bool HungUp(Handle h);
// Clears the terminal's exclusive flag (TIOCNXCL) of port h; the
// descriptor and its lock stay.
void EndExclusiveHold(Handle h);
// At least ms milliseconds, to an absolute deadline on the monotonic clock.
void Sleep(uint32_t ms);

// ---- stand-in switch libraries (switch.cpp) ----
Handle SwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                        uint32_t flags, Handle template_file, char output, int final_flag);
Handle DvSwitchCreateFile(const char* name, uint32_t access, uint32_t share, void* security, uint32_t disposition,
                          uint32_t flags, Handle template_file, char output, const char* mode, int final_flag);
uint32_t DvGetCommError();
int EnterStream(const char* port);
int ExitStream(const char* port);
// How long EnterStream waits for a lock that another process holds.
constexpr uint32_t kStreamLockWaitMs = 2000;
// The device behind COM port n: key "COMn" of section "Ports" of the
// settings file, else /dev/ttyS<n-1>; *from_settings (when given) tells
// which.
void DevicePath(int port, char* out, std::size_t size, bool* from_settings = nullptr);
// The COM number of a port name "COMn" (any letter case, n from 1 to 255),
// 0 for anything else.
int ComNumber(const char* name);

// ---- network ports (network.cpp) ----
// Whether a [Ports] value names a network port ("rfc2217://host:port" or
// "tcp://host:port", the scheme in any letter case).
bool IsNetworkUrl(const char* value);
// Connects to the port a URL names and registers it for COM port n: the
// handle, or -1 with the last error (no such host, refused, time-out, a
// server that does not take COM-PORT-OPTION).
Handle OpenNetworkPort(const char* url, int port);
// The name lookup behind a network port's host name, replaceable by the
// tests (a name server that never answers is not to be had on every
// machine): getaddrinfo() and freeaddrinfo().  A name is looked up on a
// thread of its own and waited for up to the connection's deadline; an
// address in digits is taken without a lookup.
struct ResolverCalls {
  int (*lookup)(const char* host, const char* service, const addrinfo* hints, addrinfo** out);
  void (*release)(addrinfo* list);
};
ResolverCalls& TheResolverCalls();

// ---- files and the library's own path (files.cpp) ----
// The full name of a settings-style file, by the rule the tool shares
// (platform/profile/settings_path.h).
using profile::SettingsPath;
int FileExists(const char* name);
int AppendToFile(const char* name, const void* data, uint32_t n);
// Notes the library's own full file name; called while it is being loaded.
void RememberModulePath();
// The file name of the module that address lies in (null: this library),
// as GetModuleFileNameA gives it.
uint32_t ModuleFileName(void* address_inside, char* buffer, uint32_t size);

// ---- pointer tests (pointers.cpp) ----
int IsBadReadPtr(const void* p, std::size_t n);
int IsBadWritePtr(void* p, std::size_t n);

// ---- the host's one monotonic clock (clock.cpp) ----
// Every reading of time on this host is one of these: the tick counter,
// the waits' deadlines, the capture's times.
uint64_t MonotonicNs();
uint64_t MonotonicUs();
// Milliseconds, wrapping at 2^32.
uint32_t TickCount();
// Sleeps until MonotonicNs() reads deadline_ns (an absolute deadline, so
// an interrupted sleep resumes without drifting).
void SleepUntilNs(uint64_t deadline_ns);

}  // namespace tlv::posix
