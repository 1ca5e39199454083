// The exported functions: each forwards to the one process-wide driver,
// holding the export lock for the whole call.
//
// The export lock.  The driver's state (frame, reply, port, last error) is
// shared by every thread, so exports are serialized: a call made while
// another thread is inside an export waits, blocked in the system, until
// that call has returned.  The lock is recursive, so an export reached
// again on the same thread (a window procedure run by a message box inside
// an export, say) does not wait for itself.
//
// The loader's notifications (thread start and end, load and unload) never
// wait for the lock.  On Windows they arrive under the system's loader
// lock, and an export may itself be waiting for the loader lock (it loads a
// switch library); on POSIX the unload arrives with the loader's own lock
// held, which an export that loads a library waits for as well.  So a
// notification only tries the lock: when it is free (always, with one
// thread), the work is done at once, exactly as before; when another thread
// holds it, the work is recorded and done by that thread as it leaves its
// export, before it releases the lock.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "driver/driver.h"
#include "platform/capture/capture.h"
#include "platform/lock.h"
#include "talvo.h"

namespace tlv {

Driver& Instance() {
  // Built in static storage on first use and never destroyed: the loader's
  // unload notification still finds it after static destructors have run.
  alignas(Driver) static unsigned char storage[sizeof(Driver)];
  static Driver* const driver = new (storage) Driver(capture::CapturedHostPlatform());
  return *driver;
}

}  // namespace tlv

namespace {

// Built at load (the first notification), never destroyed, like the driver.
tlv::HostLock& ExportLock() {
  alignas(tlv::HostLock) static unsigned char storage[sizeof(tlv::HostLock)];
  static tlv::HostLock* const lock = new (storage) tlv::HostLock();
  return *lock;
}

// Nesting depth of the thread that holds the lock (written only by it).
int lock_depth = 0;

// Notifications that found the lock held, for its holder to carry out: a
// detach (thread end or unload) seen, and the last reason seen.
std::atomic<bool> pending = false;
std::atomic<bool> pending_detach = false;
std::atomic<uint32_t> pending_last = 0;
std::atomic<tlv::ModuleHandle> pending_module = nullptr;

// Runs the recorded notifications' work; the lock is held.
void RunPending() {
  while (pending.exchange(false)) {
    const tlv::ModuleHandle module = pending_module.load();
    const uint32_t last = pending_last.load();
    tlv::Driver& d = tlv::Instance();
    // A detach writes out the delayed log; when an attach came last, its
    // registration is what stays.
    if (pending_detach.exchange(false)) (void)d.LibraryEntry(module, tlv::kThreadDetach, nullptr);
    if (last == tlv::kProcessAttach || last == tlv::kThreadAttach) (void)d.LibraryEntry(module, last, nullptr);
  }
}

void Enter() {
  ExportLock().Lock();
  ++lock_depth;
}

bool TryEnter() {
  if (!ExportLock().TryLock()) return false;
  ++lock_depth;
  return true;
}

void Leave() {
  const bool outermost = lock_depth == 1;
  if (outermost) RunPending();
  // The capture's records of the call go to its file before another
  // call can start (a no-op without a capture).
  if (outermost) tlv::capture::Flush();
  --lock_depth;
  ExportLock().Unlock();
  if (!outermost) return;  // the outer call carries on: nothing may run in between
  // A notification that came after RunPending above, while the lock was
  // still held, is carried out now unless another export has the lock
  // (which then does it as it leaves).
  while (pending.load() && TryEnter()) {
    RunPending();
    --lock_depth;
    ExportLock().Unlock();
  }
}

// A loader notification: its work at once when the lock can be had without
// waiting, else recorded for the thread that holds it.
int Notify(tlv::ModuleHandle module, uint32_t reason, void* reserved) {
  if (TryEnter()) {
    const int result = tlv::Instance().LibraryEntry(module, reason, reserved);
    if (reason == tlv::kProcessDetach) tlv::capture::Close();
    Leave();
    return result;
  }
  if (reason == tlv::kProcessDetach || reason == tlv::kThreadDetach) pending_detach.store(true);
  pending_last.store(reason);
  pending_module.store(module);
  pending.store(true);
  // The holder may have left in the meantime: whoever gets the lock now
  // carries the work out as it leaves.
  if (TryEnter()) Leave();
  return 1;
}

}  // namespace

#if !defined(_WIN32)
// POSIX: the loader notifications come from the toolchain's constructor and
// destructor hooks.  A thread is seen at its first call into the library
// (the thread that loaded it counts as seen, as on Windows), and its end
// through a thread-specific key's destructor.  A key, unlike a thread-local
// object with a destructor, does not pin the library in memory: dlclose
// really unloads it, with the unload work done, and a new load starts from
// the state at load.
//
// A thread can end while the library unloads: its key destructor may be
// running when the unload deletes the key (which does not wait for running
// destructors), or the thread may have fetched the destructor's address and
// not yet entered it, or be on its way out of it.  So the flags that the
// destructor reads are atomic, and the unload waits, in short sleeps, until
// no destructor is inside the library, the last one to leave has had time
// to return, and (for a short grace) the other threads that used the
// library have had their end seen, before it does its own work and lets the
// loader unmap the code.
#include <cxxabi.h>
#include <pthread.h>

#include "platform/posix/posix.h"

extern "C" void* __dso_handle;  // this library's handle, from the toolchain's start files

namespace {
void* ModuleAddress() { return reinterpret_cast<void*>(&tlv::Instance); }

pthread_key_t thread_key;
std::atomic<bool> have_thread_key = false;
std::atomic<bool> unloaded = false;
std::atomic<int> destructors_running = 0;
// Threads whose key holds a value and whose end has not been seen yet, and
// whether this thread is one of them (a plain thread-local flag, which does
// not pin the library as an object with a destructor would).
std::atomic<int> threads_unended = 0;
// In the static TLS block: every call looks at it.
thread_local bool this_thread_counted __attribute__((tls_model("initial-exec"))) = false;
// When the last key destructor left the library (monotonic, nanoseconds).
std::atomic<uint64_t> last_destructor_exit_ns = 0;
void* const kSeen = reinterpret_cast<void*>(1);

// How long an unload gives threads that used the library and may be ending
// right now, and the time a destructor that has left its last counted step
// is given to return out of the library's code.
constexpr uint64_t kUnloadGraceNs = 50'000'000;
constexpr uint64_t kReturnNs = 2'000'000;

using tlv::posix::MonotonicNs;  // the host's one monotonic clock

// Marks this thread as one whose end is to be seen through the key.
void MarkThreadSeen() {
  if (pthread_setspecific(thread_key, kSeen) != 0) return;
  if (!this_thread_counted) {
    this_thread_counted = true;
    threads_unended.fetch_add(1);
  }
}

void OnThreadEnd(void* /*value*/) {
  destructors_running.fetch_add(1);
  if (!unloaded.load()) (void)Notify(ModuleAddress(), tlv::kThreadDetach, nullptr);
  if (this_thread_counted) {
    this_thread_counted = false;
    threads_unended.fetch_sub(1);
  }
  last_destructor_exit_ns.store(MonotonicNs());
  destructors_running.fetch_sub(1);
}

// The unload work, once: from the destructor hook, or earlier from the exit
// handler below, which runs before the host platform object is destroyed.
void UnloadOnce() {
  if (unloaded.exchange(true)) return;
  if (have_thread_key.exchange(false)) (void)pthread_key_delete(thread_key);  // no new thread-end calls
  // Destructors never wait for anything, so the wait is short: it ends once
  // none is inside the library and the last has had time to return, and no
  // other thread that used the library can still be on its way into one
  // (threads that outlive the grace are not ending now; their end, after
  // the key's deletion, calls nothing).
  const uint64_t start = MonotonicNs();
  for (;;) {
    const uint64_t now = MonotonicNs();
    const int others = threads_unended.load() - (this_thread_counted ? 1 : 0);
    const bool inside = destructors_running.load() != 0;
    const bool returning = now - last_destructor_exit_ns.load() < kReturnNs;
    const bool may_be_ending = others > 0 && now - start < kUnloadGraceNs;
    if (!inside && !returning && !may_be_ending) break;
    const timespec slice{0, 1000000};  // 1 ms
    (void)nanosleep(&slice, nullptr);
  }
  (void)Notify(ModuleAddress(), tlv::kProcessDetach, nullptr);
}

void UnloadAtExit(void* /*unused*/) { UnloadOnce(); }

__attribute__((constructor)) void OnLoad() {
  (void)tlv::Instance();  // builds the host platform first
  (void)ExportLock();
  pthread_key_t key;
  if (pthread_key_create(&key, OnThreadEnd) == 0) {
    thread_key = key;
    MarkThreadSeen();
    have_thread_key.store(true);
  }
  // Registered after the platform object, so it runs before that object's
  // destruction (at exit, and at dlclose).  Registered for this library
  // (its DSO handle), as atexit does from a library: an unload runs and
  // removes it, also where atexit itself is interposed with one that is not
  // tied to the library (a sanitizer's runtime), which would leave a call
  // into unmapped code for the process's exit.
  (void)__cxxabiv1::__cxa_atexit(UnloadAtExit, nullptr, &__dso_handle);
  (void)Notify(ModuleAddress(), tlv::kProcessAttach, nullptr);
}
__attribute__((destructor)) void OnUnload() { UnloadOnce(); }
}  // namespace

// The export lock for one call: taken before the call's first step (the
// thread's first call counts as its start), released after its last.
class ExportCall {
 public:
  ExportCall() {
    Enter();
    // A thread counted has its key set: only another one is asked about.
    if (!this_thread_counted && have_thread_key.load() && pthread_getspecific(thread_key) == nullptr) {
      MarkThreadSeen();
      (void)tlv::Instance().LibraryEntry(ModuleAddress(), tlv::kThreadAttach, nullptr);
    }
  }
  ~ExportCall() { Leave(); }
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;
  tlv::Driver* operator->() const { return &tlv::Instance(); }
};
#else
// Windows: the loader's notifications (process attach and detach, thread
// attach and detach, with the Windows reason numbers) reach DllMain through
// the C runtime's DLL entry, which has built the library's static objects
// before the first one and destroys them after the last.  They arrive under
// the loader lock and never wait for the export lock (see above).
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
  if (reason == tlv::kProcessAttach) (void)ExportLock();  // built before any export can run
  return Notify(module, static_cast<uint32_t>(reason), reserved);
}

// The export lock for one call.
class ExportCall {
 public:
  ExportCall() { Enter(); }
  ~ExportCall() { Leave(); }
  ExportCall(const ExportCall&) = delete;
  ExportCall& operator=(const ExportCall&) = delete;
  tlv::Driver* operator->() const { return &tlv::Instance(); }
};
#endif

// Each export holds the lock from before its first step until its result
// has been computed, and is one record of the capture (its name, the
// arguments as passed, the result and the driver's last error), written
// while the lock is still held.
template <auto Method, typename... A>
static inline auto Run(const char* name, A... a) {
  ExportCall call;
  tlv::capture::ExportScope scope(name, a...);
  const auto result = (call.operator->()->*Method)(a...);
  scope.Result(result, call->LastError);
  return result;
}

extern "C" {

// The exports of src/driver/exports.list, one line each.
#include "export_defs.inc"

// The text is composed under the export lock, then copied, still under it,
// into a buffer of the calling thread: the pointer stays valid until that
// thread's next GetErrorString, whatever other threads call meanwhile.
TALVO_API char* TALVO_CALL GetErrorString(int code) {
  static thread_local char text[tlv::kErrorTextSize];
  ExportCall call;
  tlv::capture::ExportScope scope(__func__, code);
  std::memcpy(text, call->GetErrorString(code), sizeof text);
  text[sizeof text - 1] = 0;
  char* const result = text;
  scope.Result(result, call->LastError);
  return result;
}

}  // extern "C"
