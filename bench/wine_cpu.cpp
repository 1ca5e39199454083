// The processor time tlv32225.dll spends while it waits, measured inside a
// small Windows program (run under Wine by scripts/bench): a 3000 ms wait
// (SystemReset) and 1000 short transactions, each as this process's CPU
// time (GetProcessTimes) against the wall time; and the same 1000 frames
// with plain Windows serial calls as the baseline.
//
//   wine_cpu.exe PATH\tlv32225.dll [--network] [--pids OWN SERVER] [--marked N]
//
// --pids names this process's Linux process id and the wineserver's: each
// phase then also gives the CPU of this process and of the wineserver to
// the nanosecond (their threads' schedstat files under Z:\proc), as
// KEY_own_ms and KEY_server_ms.  The wineserver does the work of many Windows calls (every
// object, wait and handle query goes there), so a call's cost under Wine is
// the two together.
//
// Prints KEY=VALUE lines like bench_pty.
#include <windows.h>
#include <mmsystem.h>

#include <cstdio>
#include <cstdlib>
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

// The CPU time of a Linux process, read through Wine's Z: drive: the sum of
// the first field (nanoseconds on a CPU) of its threads' schedstat files,
// else utime + stime of its stat file (in 10 ms ticks).  The files are
// opened once, before the first reading, so that a reading makes no
// request of the wineserver beyond the reads themselves (the wineserver
// opens files for its clients: Z:\proc\self would be its own).
class LinuxCpu {
 public:
  bool Open(unsigned long pid) {
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "Z:\\proc\\%lu\\task\\*", pid);
    WIN32_FIND_DATAA found;
    const HANDLE dir = FindFirstFileA(pattern, &found);
    if (dir != INVALID_HANDLE_VALUE) {
      do {
        if (found.cFileName[0] < '0' || found.cFileName[0] > '9' || count_ == kMaxThreads) continue;
        char path[96];
        std::snprintf(path, sizeof path, "Z:\\proc\\%lu\\task\\%s\\schedstat", pid, found.cFileName);
        const HANDLE f = OpenProc(path);
        if (f != INVALID_HANDLE_VALUE) files_[count_++] = f;
      } while (FindNextFileA(dir, &found));
      FindClose(dir);
    }
    if (count_ > 0 && Ms() >= 0) return true;
    Close();
    char path[64];
    std::snprintf(path, sizeof path, "Z:\\proc\\%lu\\stat", pid);
    const HANDLE f = OpenProc(path);
    if (f == INVALID_HANDLE_VALUE) return false;
    files_[count_++] = f;
    ticks_ = true;
    return Ms() >= 0;
  }

  // Milliseconds of CPU so far, or -1 when a file cannot be read.
  double Ms() const {
    double ms = 0;
    for (int i = 0; i < count_; ++i) {
      char text[1024];
      DWORD n = 0;
      if (SetFilePointer(files_[i], 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
          !ReadFile(files_[i], text, sizeof text - 1, &n, nullptr) || n == 0)
        return -1;
      text[n] = 0;
      if (!ticks_) {
        ms += std::strtod(text, nullptr) / 1e6;
        continue;
      }
      // utime and stime: the 14th and 15th fields, the 12th and 13th
      // after the name in parentheses (which may hold spaces).
      const char* p = std::strrchr(text, ')');
      if (p == nullptr) return -1;
      for (int spaces = 0; *p != 0 && spaces < 12; ++p) spaces += *p == ' ';
      char* end = nullptr;
      const double utime = std::strtod(p, &end);
      ms += (utime + std::strtod(end, nullptr)) * 10.0;
    }
    return ms;
  }

  void Close() {
    for (int i = 0; i < count_; ++i) CloseHandle(files_[i]);
    count_ = 0;
  }

 private:
  static HANDLE OpenProc(const char* path) {
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  static constexpr int kMaxThreads = 32;
  HANDLE files_[kMaxThreads] = {};
  int count_ = 0;
  bool ticks_ = false;
};

LinuxCpu own_cpu, server_cpu;
bool linux_cpu = false;

template <typename F>
void Timed(const char* key, F&& f) {
  const double s0 = linux_cpu ? server_cpu.Ms() : 0, o0 = linux_cpu ? own_cpu.Ms() : 0;
  const double c0 = CpuMs(), w0 = WallMs();
  const int ok = f();
  const double c1 = CpuMs(), w1 = WallMs();
  std::printf("%s_ok=%d\n%s_cpu_ms=%.2f\n%s_wall_ms=%.1f\n", key, ok, key, c1 - c0, key, w1 - w0);
  if (!linux_cpu) return;
  const double o1 = own_cpu.Ms(), s1 = server_cpu.Ms();
  std::printf("%s_own_ms=%.2f\n%s_server_ms=%.2f\n", key, o1 - o0, key, s1 - s0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wine_cpu PATH\\tlv32225.dll [--network] [--pids OWN SERVER] [--marked N]\n");
    return 2;
  }
  // --network: COM1 leads to a network port ([Ports] of the settings
  // file); the library's figures only, under keys of their own.
  bool network = false;
  unsigned long own_pid = 0, server_pid = 0;
  int marked_calls = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--network") == 0) {
      network = true;
    } else if (std::strcmp(argv[i], "--pids") == 0 && i + 2 < argc) {
      own_pid = std::strtoul(argv[i + 1], nullptr, 10);
      server_pid = std::strtoul(argv[i + 2], nullptr, 10);
      i += 2;
    } else if (std::strcmp(argv[i], "--marked") == 0 && i + 1 < argc) {
      marked_calls = std::atoi(argv[++i]);
    }
  }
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
  // The threads are listed once the library has started its own.
  if (own_pid != 0) {
    linux_cpu = own_cpu.Open(own_pid) && server_cpu.Open(server_pid);
    if (!linux_cpu) std::fprintf(stderr, "wine_cpu: cannot read the CPU times under Z:\\proc\n");
  }
  // --marked N: no timed phases; N short calls and then N raw frames, each
  // run between two named events made for the purpose, whose requests mark
  // it in a trace of the wineserver's requests (WINEDEBUG=+server).
  const auto marked = [&](const char* what, auto&& run) {
    char name[64];
    std::snprintf(name, sizeof name, "tlv.marked.%s.begin", what);
    const HANDLE begin = CreateEventA(nullptr, TRUE, FALSE, name);
    const int ok = run();
    std::snprintf(name, sizeof name, "tlv.marked.%s.end", what);
    const HANDLE end = CreateEventA(nullptr, TRUE, FALSE, name);
    CloseHandle(begin);
    CloseHandle(end);
    std::printf("marked_%s_ok=%d\n", what, ok);
  };
  if (marked_calls > 0) {
    marked("lib", [&] {
      int ok = 1;
      for (int i = 0; i < marked_calls; ++i) ok &= voltage(200 + i % 50);
      return ok;
    });
  } else {
    Timed(network ? "wine_net_reset" : "wine_reset", [&] { return reset(); });
    Timed(network ? "wine_net_short1000" : "wine_short1000", [&] {
      int ok = 1;
      for (int i = 0; i < 1000; ++i) ok &= voltage(200 + i % 50);
      return ok;
    });
  }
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
  const auto raw = [&](int calls) {
    for (int i = 0; i < calls; ++i) {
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
  };
  if (marked_calls > 0)
    marked("raw", [&] { return raw(marked_calls); });
  else
    Timed("wine_raw1000", [&] { return raw(1000); });
  timeEndPeriod(1);
  CloseHandle(port);
  return 0;
}
