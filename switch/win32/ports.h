// Shared by the stand-in switch libraries relayw32.dll and dvselw32.dll:
// opening "COMn" for exclusive use with the rules the driver relies on.
//
//  - A port that this process already holds open (through either library)
//    is answered with an invalid handle and last error 0x20000001 ("in
//    place") when the final flag is 0, and ERROR_ACCESS_DENIED when it is 1.
//  - A port that another process holds gives ERROR_ACCESS_DENIED.
//  - Otherwise the port is opened with CreateFileA and the arguments given.
//
// Windows itself refuses a second open of a serial port; Wine does not, so
// the libraries keep their own record of who holds which port, in a small
// shared memory block that every process loading them sees: the holder's
// process id and handle per COM number.  A record is believed only while
// that handle still is a character device handle in that process, so a
// port that its holder closed, or a holder that ended, frees the port.
#pragma once

#include <windows.h>

namespace tlvswitch {

constexpr DWORD kPortInPlace = 0x20000001u;
constexpr DWORD kBadSwitchSettings = 0x20000002u;
constexpr DWORD kCeMode = 0x8000u;

// The COM number of "COMn" (any letter case, n from 1 to 255), 0 otherwise.
int ComNumber(const char* name);

HANDLE OpenPort(const char* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                DWORD flags, HANDLE template_file, int final_flag);

// Whether handle h is the one this process holds for some COM port.
bool HeldByThisProcess(HANDLE h);

}  // namespace tlvswitch
