// dvselw32.dll, the stand-in of the switch selector library.  There is no
// switch to drive: it checks that it was given a switch output ('0' to
// '4') and a mode ("INT" or "EXT", any letter case), refusing anything else
// with 0x20000002 (the driver's invalid-setting error), and opens the port
// like the relay library.
#include "ports.h"

namespace {

HANDLE last_opened = INVALID_HANDLE_VALUE;

bool IsMode(const char* mode, const char* want) {
  for (; *want != 0; ++mode, ++want) {
    char c = *mode;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *want) return false;
  }
  return *mode == 0;
}

}  // namespace

extern "C" {

HANDLE WINAPI DvSwitchCreateFile(const char* name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE template_file, char output,
                                 const char* mode, int final_flag) {
  if (output < '0' || output > '4' || mode == nullptr || (!IsMode(mode, "INT") && !IsMode(mode, "EXT"))) {
    SetLastError(tlvswitch::kBadSwitchSettings);
    return INVALID_HANDLE_VALUE;
  }
  const HANDLE h =
      tlvswitch::OpenPort(name, access, share, security, disposition, flags, template_file, final_flag);
  if (h != INVALID_HANDLE_VALUE) last_opened = h;
  return h;
}

// The line error flags of the port this library opened last (read and
// cleared); CE_MODE when that port is no longer open.
DWORD WINAPI DvGetCommError(void) {
  if (!tlvswitch::HeldByThisProcess(last_opened)) return tlvswitch::kCeMode;
  DWORD flags = 0;
  if (!ClearCommError(last_opened, &flags, nullptr)) return tlvswitch::kCeMode;
  return flags;
}

}  // extern "C"
