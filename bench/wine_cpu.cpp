// The processor time tlv32225.dll spends while it waits, measured inside a
// small Windows program (run under Wine by scripts/bench): a 3000 ms wait
// (SystemReset) and 1000 short transactions, each as this process's CPU
// time (GetProcessTimes) against the wall time; and the same 1000 frames
// with plain Windows serial calls as the baseline.
//
//   wine_cpu.exe PATH\tlv32225.dll
//
// Prints KEY=VALUE lines like bench_pty.
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstring>

namespace {

using IntFn = int(WINAPI*)(int);
using VoidFn = int(WINAPI*)(void);
using ErrorFn = unsigned char(WINAPI*)(void);

double CpuMs() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  const auto ms = [](const FILETIME& f) {
    return static_cast<double>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

double WallMs() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

template <typename F>
void Timed(const char* key, F&& f) {
  const double c0 = CpuMs(), w0 = WallMs();
  const int ok = f();
  std::printf("%s_ok=%d\n%s_cpu_ms=%.2f\n%s_wall_ms=%.1f\n", key, ok, key, CpuMs() - c0, key, WallMs() - w0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wine_cpu PATH\\tlv32225.dll [--network]\n");
    return 2;
  }
  // --network: COM1 leads to a network port ([Ports] of the settings
  // file); the library's figures only, under keys of their own.
  const bool network = argc > 2 && std::strcmp(argv[2], "--network") == 0;
  HMODULE dll = LoadLibraryA(argv[1]);
  if (dll == nullptr) {
    std::fprintf(stderr, "wine_cpu: cannot load %s\n", argv[1]);
    return 1;
  }
  const auto proc = [dll](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); };
  const auto login = reinterpret_cast<IntFn>(proc("Login"));
  const auto logout = reinterpret_cast<VoidFn>(proc("Logout"));
  const auto reset = reinterpret_cast<VoidFn>(proc("SystemReset"));
  const auto voltage = reinterpret_cast<IntFn>(proc("SetOutputVoltage"));
  const auto error = reinterpret_cast<ErrorFn>(proc("GetLastTalvoError"));
  if (!login || !logout || !reset || !voltage || !error) {
    std::fprintf(stderr, "wine_cpu: an export is missing\n");
    return 1;
  }
  if (login(1) != 1) {
    std::fprintf(stderr, "wine_cpu: Login failed with %d\n", error());
    return 1;
  }
  Timed(network ? "wine_net_reset" : "wine_reset", [&] { return reset(); });
  Timed(network ? "wine_net_short1000" : "wine_short1000", [&] {
    int ok = 1;
    for (int i = 0; i < 1000; ++i) ok &= voltage(200 + i % 50);
    return ok;
  });
  logout();
  if (network) return 0;

  // The same frames with plain Windows calls on the same port: write, then
  // look for the answer every millisecond.  What the host's serial calls
  // cost without the library.
  HANDLE port = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) return 1;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(port, &dcb);
  dcb.BaudRate = 19200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  SetCommState(port, &dcb);
  COMMTIMEOUTS t = {MAXDWORD, 0, 0, 8, 1500};
  SetCommTimeouts(port, &t);
  timeBeginPeriod(1);
  Timed("wine_raw1000", [&] {
    for (int i = 0; i < 1000; ++i) {
      const unsigned char frame[3] = {76, static_cast<unsigned char>(200 + i % 50),
                                      static_cast<unsigned char>(76 + 200 + i % 50)};
      DWORD n = 0;
      if (!WriteFile(port, frame, 3, &n, nullptr) || n != 3) return 0;
      for (int k = 0;; ++k) {
        DWORD errors = 0;
        COMSTAT st{};
        ClearCommError(port, &errors, &st);
        if (st.cbInQue != 0) break;
        if (k > 2000) return 0;
        Sleep(1);
      }
      unsigned char b = 0;
      if (!ReadFile(port, &b, 1, &n, nullptr) || n != 1) return 0;
    }
    return 1;
  });
  timeEndPeriod(1);
  CloseHandle(port);
  return 0;
}
