// Shared by the stand-in switch libraries relayw32.dll and dvselw32.dll:
// opening "COMn" for exclusive use with the rules the driver relies on.
//
//  - A port that this process already holds open (through either library)
//    is answered with an invalid handle and last error 0x20000001 ("in
//    place") when the final flag is 0, and with the handle it holds when it
//    is 1 (a driver that forgot the handle is never locked out of its port).
//  - Before either answer the held handle is checked: when the device
//    behind it has gone (ClearCommError fails on it: an unplugged adapter,
//    an emulator that ended), it is closed and the port is opened anew,
//    giving a fresh handle or the open's own failure.
//  - A port that another process holds gives ERROR_ACCESS_DENIED.
//  - Otherwise the port is opened with CreateFileA and the arguments given.
//
// Windows itself refuses a second open of a serial port; Wine does not, so
// the libraries keep their own record of who holds which port, in a small
// shared memory block that every process loading them sees: per COM
// number the holder's process id, the time that process started, and its
// handle.  Process ids are reused (quickly under Wine); the start time
// tells a later process with the same id from the holder, so a record left
// by a process that ended without closing is never taken for a live one.
// A record is believed only while that handle still is a character device
// handle in that process, so a port that its holder closed frees the port.
#pragma once

#include <windows.h>

namespace tlvswitch {

constexpr DWORD kPortInPlace = 0x20000001u;
constexpr DWORD kBadSwitchSettings = 0x20000002u;
constexpr DWORD kCeMode = 0x8000u;
constexpr int kMaxPort = 255;

// The shared record, in the file mapping of this name (its lock: a mutex
// named kRegistryName + ".lock").
constexpr char kRegistryName[] = "tlv32225.switch.holders";
struct Holder {
  DWORD pid;
  FILETIME started;  // the holder process's creation time
  DWORD handle;      // its handle value (32 bits on a 32-bit host)
};
struct Registry {
  Holder port[kMaxPort + 1];
};

// The COM number of "COMn" (any letter case, n from 1 to 255), 0 otherwise.
int ComNumber(const char* name);

HANDLE OpenPort(const char* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                DWORD flags, HANDLE template_file, int final_flag);

// Whether handle h is the one this process holds for some COM port.
bool HeldByThisProcess(HANDLE h);

}  // namespace tlvswitch
