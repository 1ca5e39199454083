/* A small instrument model program in C for the emulator's JSON Lines
 * protocol (docs/instrument.md), with no JSON library: it answers the
 * hello, answers every transfer that awaits bits with the inverse of the
 * bits sent after 123 us, and reports a supply current of 777 uA; every
 * other event gets the id alone (no instrument there).  Built for Windows
 * (tests/e2e/win32.cmake), where tests/e2e/wine-instrument.sh runs it
 * behind talvo-box.exe. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

static char line[1 << 18];
static char bits[1 << 17];

int main(void) {
#if defined(_WIN32)
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  while (fgets(line, sizeof line, stdin) != NULL) {
    const char* id = strstr(line, "\"id\":");
    if (id == NULL) continue;
    const unsigned long n = strtoul(id + 5, NULL, 10);
    if (strstr(line, "\"event\":\"hello\"") != NULL) {
      printf("{\"id\":%lu,\"v\":1}\n", n);
    } else if (strstr(line, "\"event\":\"transfer\"") != NULL && strstr(line, "\"awaited\":null") == NULL) {
      const char* s = strstr(line, "\"sent\":\"");
      size_t k = 0;
      if (s != NULL)
        for (s += 8; (*s == '0' || *s == '1') && k + 1 < sizeof bits; ++s) bits[k++] = *s == '0' ? '1' : '0';
      bits[k] = 0;
      printf("{\"id\":%lu,\"bits\":\"%s\",\"delay_us\":123}\n", n, bits);
    } else if (strstr(line, "\"what\":\"supply_current\"") != NULL) {
      printf("{\"id\":%lu,\"value\":777}\n", n);
    } else {
      printf("{\"id\":%lu}\n", n);
    }
    fflush(stdout);
  }
  return 0;
}
