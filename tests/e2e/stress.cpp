// Threads against the real library (libtlv32225.so, or tlv32225.dll under
// Wine) and the box emulator on a pseudo-terminal: several threads call
// exports at the same time while other threads start and end all along (so
// that the loader's thread notifications arrive while exports run), with
// the diagnostic log in delayed mode, whose ring every thread end writes
// out.  Every call must succeed with the data that one thread alone gets:
// the outputs are compared with those of single-threaded calls made first.
//
//   stress LIBRARY LOG_FILE
//
// Prints the calls made and every wrong one; exit status 0 when none was.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "talvo.h"

namespace {

#define STRESS_EXPORTS(X)                                                                                 \
  X(Login) X(Logout) X(AnyLoggedIn) X(GetLastTalvoError) X(GetComSettings) X(GetSwitchSettings)           \
  X(GetSelfTestStatus) X(GetTalvoUserID) X(SetTalvoUserID) X(GetSystemID) X(GetSystemStatus)              \
  X(SetOutputVoltage)

struct Api {
#define STRESS_MEMBER(name) decltype(&::name) name = nullptr;
  STRESS_EXPORTS(STRESS_MEMBER)
#undef STRESS_MEMBER
};
Api api;

#if defined(_WIN32)
using Thread = HANDLE;
struct Start {
  void (*fn)(int);
  int arg;
};
DWORD WINAPI Trampoline(LPVOID p) {
  Start* s = static_cast<Start*>(p);
  s->fn(s->arg);
  delete s;
  return 0;
}
Thread Spawn(void (*fn)(int), int arg) { return CreateThread(nullptr, 0, Trampoline, new Start{fn, arg}, 0, nullptr); }
void Join(Thread t) {
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
}
void* Open(const char* path) { return reinterpret_cast<void*>(LoadLibraryA(path)); }
void* Find(void* m, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(m), name));
}
#else
using Thread = pthread_t;
struct Start {
  void (*fn)(int);
  int arg;
};
void* Trampoline(void* p) {
  Start* s = static_cast<Start*>(p);
  s->fn(s->arg);
  delete s;
  return nullptr;
}
Thread Spawn(void (*fn)(int), int arg) {
  pthread_t t{};
  (void)pthread_create(&t, nullptr, Trampoline, new Start{fn, arg});
  return t;
}
void Join(Thread t) { (void)pthread_join(t, nullptr); }
void* Open(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Find(void* m, const char* name) { return dlsym(m, name); }
#endif

constexpr int kWorkers = 4;
constexpr int kRoundsPerWorker = 100;
constexpr int kChurners = 2;

// What the calls give on one thread alone.
struct Expected {
  unsigned char self_test[3];
  char user_id[7];
  char id[4][21];
  char version[5];
  int status;
  char com[16];
  char port[5], mode[5];
} expected;

std::atomic<int> calls{0};
std::atomic<int> wrong{0};
std::atomic<bool> workers_done{false};

void Wrong(const char* what, int result) {
  wrong.fetch_add(1);
  // GetLastTalvoError here could take another thread's code; the result is enough.
  std::printf("FAIL  %s: result %d\n", what, result);
  std::fflush(stdout);
}

// One export call of kind k, checked against the single-threaded outputs.
void CallOne(int k) {
  calls.fetch_add(1);
  switch (k % 7) {
    case 0: {
      unsigned char r[3] = {9, 9, 9};
      const int x = api.GetSelfTestStatus(r);
      if (x != 1 || std::memcmp(r, expected.self_test, 3) != 0) Wrong("GetSelfTestStatus", x);
      break;
    }
    case 1: {
      char id[16];
      std::memset(id, 'x', sizeof id);
      const int x = api.GetTalvoUserID(id);
      if (x != 1 || std::strcmp(id, expected.user_id) != 0) Wrong("GetTalvoUserID", x);
      break;
    }
    case 2: {
      char s[4][32] = {};
      char v[8] = {};
      const int x = api.GetSystemID(s[0], s[1], s[2], s[3], v);
      bool same = std::strcmp(v, expected.version) == 0;
      for (int i = 0; i < 4; ++i) same = same && std::strcmp(s[i], expected.id[i]) == 0;
      if (x != 1 || !same) Wrong("GetSystemID", x);
      break;
    }
    case 3: {
      int st = -7;
      const int x = api.GetSystemStatus(&st);
      if (x != 1 || st != expected.status) Wrong("GetSystemStatus", x);
      break;
    }
    case 4: {
      const int x = api.SetOutputVoltage(20 + k % 50);
      if (x != 1) Wrong("SetOutputVoltage", x);
      break;
    }
    case 5: {
      const int x = api.SetTalvoUserID(expected.user_id);  // the same id: the readers' expectation holds
      if (x != 1) Wrong("SetTalvoUserID", x);
      break;
    }
    default: {
      char com[16] = {};
      char port[8] = {}, mode[8] = {};
      const int x = api.GetComSettings(com);
      const int y = api.GetSwitchSettings(port, mode);
      if (x != 1 || std::strcmp(com, expected.com) != 0) Wrong("GetComSettings", x);
      if (y != 1 || std::strcmp(port, expected.port) != 0 || std::strcmp(mode, expected.mode) != 0)
        Wrong("GetSwitchSettings", y);
      break;
    }
  }
}

void Worker(int n) {
  for (int i = 0; i < kRoundsPerWorker; ++i) CallOne(n * 3 + i);
}

// A short-lived thread: one call, or none at all (its start and end still
// reach the library as notifications).
void Brief(int n) {
  if (n % 2 == 0) return;
  calls.fetch_add(1);
  const int x = api.AnyLoggedIn();
  if (x != 1) Wrong("AnyLoggedIn", x);
}

void Churner(int n) {
  for (int i = 0; !workers_done.load(); ++i) Join(Spawn(Brief, n + i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LIBRARY LOG_FILE\n", argv[0]);
    return 2;
  }
  void* m = Open(argv[1]);
  if (m == nullptr) {
    std::printf("FAIL  cannot load %s\n", argv[1]);
    return 1;
  }
#define STRESS_FIND(name)                                                 \
  api.name = reinterpret_cast<decltype(&::name)>(Find(m, #name));         \
  if (api.name == nullptr) {                                              \
    std::printf("FAIL  no export %s\n", #name);                           \
    return 1;                                                             \
  }
  STRESS_EXPORTS(STRESS_FIND)
#undef STRESS_FIND

  if (api.Login(1) != 1) {
    std::printf("FAIL  Login: error %u\n", api.GetLastTalvoError());
    return 1;
  }
  // The single-threaded outputs.
  const bool base = api.GetSelfTestStatus(expected.self_test) == 1 && api.GetTalvoUserID(expected.user_id) == 1 &&
                    api.GetSystemID(expected.id[0], expected.id[1], expected.id[2], expected.id[3],
                                    expected.version) == 1 &&
                    api.GetSystemStatus(&expected.status) == 1 && api.GetComSettings(expected.com) == 1 &&
                    api.GetSwitchSettings(expected.port, expected.mode) == 1;
  if (!base) {
    std::printf("FAIL  single-threaded calls: error %u\n", api.GetLastTalvoError());
    return 1;
  }
  std::printf("single thread: user id \"%s\", system id \"%s\", settings %s\n", expected.user_id, expected.id[0],
              expected.com);

  Thread churners[kChurners];
  for (int i = 0; i < kChurners; ++i) churners[i] = Spawn(Churner, i * 1000);
  Thread workers[kWorkers];
  for (int i = 0; i < kWorkers; ++i) workers[i] = Spawn(Worker, i);
  for (Thread t : workers) Join(t);
  workers_done.store(true);
  for (Thread t : churners) Join(t);

  if (api.Logout() != 1) Wrong("Logout", 0);
  // The log got the traffic (its ring is written out at thread ends and at
  // errors; Logout writes out the rest).
  std::FILE* log = std::fopen(argv[2], "rb");
  long size = 0;
  if (log != nullptr) {
    std::fseek(log, 0, SEEK_END);
    size = std::ftell(log);
    std::fclose(log);
  }
  if (size <= 0) {
    wrong.fetch_add(1);
    std::printf("FAIL  the log %s is empty\n", argv[2]);
  }
  std::printf("%d calls from %d threads while threads started and ended, %d wrong; log %ld bytes\n", calls.load(),
              kWorkers, wrong.load(), size);
  return wrong.load() == 0 ? 0 : 1;
}
