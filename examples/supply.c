/*
 * supply.c - a minimal application of the tlv32225 driver: log in, read the
 * box's identity, set the programmable supply, log out.  Every failure is
 * printed with the text of its error code.
 *
 *   supply [VALUE]     the supply value, 0..255 (default 125)
 *
 * Exit status 0 when every call succeeded, 1 otherwise.
 */
#include <stdio.h>
#include <stdlib.h>

#include <talvo.h>

/* Prints the failed call with its code and text; returns ok unchanged. */
static int check(int ok, const char* call) {
  if (!ok) {
    const unsigned char code = GetLastTalvoError();
    fprintf(stderr, "%s failed with error %u: %s\n", call, (unsigned)code, GetErrorString(code));
  }
  return ok;
}

int main(int argc, char** argv) {
  const int value = argc > 1 ? atoi(argv[1]) : 125;
  char name[21], hardware[5], firmware[5], serial[6], driver[5];
  int ok;

  if (!check(Login(1), "Login")) return 1;
  ok = check(GetSystemID(name, hardware, firmware, serial, driver), "GetSystemID");
  if (ok) printf("Box: \"%s\" \"%s\" \"%s\" \"%s\", driver %s\n", name, hardware, firmware, serial, driver);
  if (check(SetProgrammableVoltageSupply(value), "SetProgrammableVoltageSupply"))
    printf("Supply set to %d\n", value);
  else
    ok = 0;
  if (!check(Logout(), "Logout")) ok = 0;
  return ok ? 0 : 1;
}
