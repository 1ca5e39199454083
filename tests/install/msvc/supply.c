/*
 * The example application built as a user of Microsoft's tool chain builds
 * it: compiled for i686-pc-windows-msvc against talvo.h and linked by
 * lld-link with the release's tlv32225.lib.  There are no C run-time headers
 * of that tool chain here, so the program uses none: the few Windows calls
 * it makes are declared below and imported through kernel32.def.
 *
 * Log in, read the identity, set the supply to 125 and read it back, log
 * out; each failure prints its call, code and text.  Exit status 0 when
 * every call succeeded, 1 otherwise.
 */
#include <talvo.h>

typedef void* HANDLE;
#define STD_OUTPUT_HANDLE ((unsigned long)-11)
__declspec(dllimport) HANDLE __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int status);

static void put(const char* text) {
  unsigned long n = 0, written = 0;
  while (text[n] != '\0') n++;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, n, &written, 0);
}

static void put_number(unsigned value) {
  char digits[12];
  int i = 11;
  digits[i] = '\0';
  do {
    digits[--i] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  put(digits + i);
}

static int check(int ok, const char* call) {
  if (!ok) {
    const unsigned char code = GetLastTalvoError();
    put(call);
    put(" failed with error ");
    put_number(code);
    put(": ");
    put(GetErrorString(code));
    put("\r\n");
  }
  return ok;
}

/* The entry point (lld-link /entry:start): no C run time to call main. */
void start(void) {
  char name[21], hardware[5], firmware[5], serial[6], driver[5];
  unsigned char supply = 0;
  int ok;

  if (!check(Login(1), "Login")) ExitProcess(1);
  ok = check(GetSystemID(name, hardware, firmware, serial, driver), "GetSystemID");
  if (ok) {
    put("Box: ");
    put(name);
    put(", driver ");
    put(driver);
    put("\r\n");
  }
  if (check(SetProgrammableVoltageSupply(125), "SetProgrammableVoltageSupply") &&
      check(GetProgrammableVoltageSupply(&supply), "GetProgrammableVoltageSupply")) {
    put("Supply set to ");
    put_number(supply);
    put("\r\n");
  } else {
    ok = 0;
  }
  if (!check(Logout(), "Logout")) ok = 0;
  ExitProcess(ok ? 0 : 1);
}
