/*
 * supply.c - a minimal application of the tlv32225 driver: log in, read the
 * box's identity, set the programmable supply, log out.  Every failure is
 * printed with the text of its error code.
 *
 *   supply [VALUE]     the supply value, 0..255 (default 125; decimal or 0x)
 *
 * The library sends only the low byte of a value (300 would go out as 44),
 * so a value outside 0..255 is refused here before anything is sent, as
 * the talvo tool refuses it.
 *
 * Exit status 0 when every call succeeded, 1 when one failed, 2 for a
 * value that is not a number from 0 to 255.
 */
#include <errno.h>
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
  long value = 125;
  char name[21], hardware[5], firmware[5], serial[6], driver[5];
  int ok;

  if (argc > 1) {
    char* end = NULL;
    errno = 0;
    value = strtol(argv[1], &end, 0);
    if (end == argv[1] || *end != '\0' || errno == ERANGE || value < 0 || value > 255) {
      fprintf(stderr, "supply: the value is \"%s\", not a number from 0 to 255\n", argv[1]);
      return 2;
    }
  }

  if (!check(Login(1), "Login")) return 1;
  ok = check(GetSystemID(name, hardware, firmware, serial, driver), "GetSystemID");
  if (ok) printf("Box: \"%s\" \"%s\" \"%s\" \"%s\", driver %s\n", name, hardware, firmware, serial, driver);
  if (check(SetProgrammableVoltageSupply((int)value), "SetProgrammableVoltageSupply"))
    printf("Supply set to %ld\n", value);
  else
    ok = 0;
  if (!check(Logout(), "Logout")) ok = 0;
  return ok ? 0 : 1;
}
