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
#include <time.h>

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
thread_local bool this_thread_counted = false;
// When the last key destructor left the library (monotonic, nanoseconds).
std::atomic<uint64_t> last_destructor_exit_ns = 0;
void* const kSeen = reinterpret_cast<void*>(1);

// How long an unload gives threads that used the library and may be ending
// right now, and the time a destructor that has left its last counted step
// is given to return out of the library's code.
constexpr uint64_t kUnloadGraceNs = 50'000'000;
constexpr uint64_t kReturnNs = 2'000'000;

uint64_t MonotonicNs() {
  timespec ts{};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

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
    if (have_thread_key.load() && pthread_getspecific(thread_key) == nullptr) {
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

// One line an export, so the table reads as one.
// clang-format off
TALVO_API int TALVO_CALL Login(int id) { return Run<&tlv::Driver::Login>(__func__, id); }
TALVO_API int TALVO_CALL Logout(void) { return Run<&tlv::Driver::Logout>(__func__); }
TALVO_API int TALVO_CALL LoggedIn(int id) { return Run<&tlv::Driver::LoggedIn>(__func__, id); }
TALVO_API int TALVO_CALL AnyLoggedIn(void) { return Run<&tlv::Driver::AnyLoggedIn>(__func__); }
TALVO_API unsigned char TALVO_CALL GetLastTalvoError(void) { return Run<&tlv::Driver::GetLastTalvoError>(__func__); }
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
TALVO_API int TALVO_CALL SetLanguage(const char* fileName, int persist) { return Run<&tlv::Driver::SetLanguage>(__func__, fileName, persist); }
TALVO_API int TALVO_CALL GetLanguage(char* fileName) { return Run<&tlv::Driver::GetLanguage>(__func__, fileName); }
TALVO_API int TALVO_CALL SetComSettings(const char* settings, int persist) { return Run<&tlv::Driver::SetComSettings>(__func__, settings, persist); }
TALVO_API int TALVO_CALL GetComSettings(char* settings) { return Run<&tlv::Driver::GetComSettings>(__func__, settings); }
TALVO_API int TALVO_CALL SetSwitchSettings(const char* port, const char* mode, int persist) { return Run<&tlv::Driver::SetSwitchSettings>(__func__, port, mode, persist); }
TALVO_API int TALVO_CALL GetSwitchSettings(char* port, char* mode) { return Run<&tlv::Driver::GetSwitchSettings>(__func__, port, mode); }
TALVO_API int TALVO_CALL LockComPort(void) { return Run<&tlv::Driver::LockComPort>(__func__); }
TALVO_API int TALVO_CALL UnLockComPort(void) { return Run<&tlv::Driver::UnLockComPort>(__func__); }
TALVO_API int TALVO_CALL SetSelectedHI(int hi) { return Run<&tlv::Driver::SetSelectedHI>(__func__, hi); }
TALVO_API int TALVO_CALL GetSystemStatus(int* status) { return Run<&tlv::Driver::GetSystemStatus>(__func__, status); }
TALVO_API int TALVO_CALL GetSelfTestStatus(unsigned char* result) { return Run<&tlv::Driver::GetSelfTestStatus>(__func__, result); }
TALVO_API int TALVO_CALL DownLoadProgramPage(int w1, int w2, const unsigned char* page) { return Run<&tlv::Driver::DownLoadProgramPage>(__func__, w1, w2, page); }
TALVO_API int TALVO_CALL SetHIInterfaceToDefault(void) { return Run<&tlv::Driver::SetHIInterfaceToDefault>(__func__); }
TALVO_API int TALVO_CALL SetHItoHighImp(void) { return Run<&tlv::Driver::SetHItoHighImp>(__func__); }
TALVO_API int TALVO_CALL SystemReset(void) { return Run<&tlv::Driver::SystemReset>(__func__); }
TALVO_API int TALVO_CALL GetSystemID(char* s1, char* s2, char* s3, char* s4, char* driverVersion) { return Run<&tlv::Driver::GetSystemID>(__func__, s1, s2, s3, s4, driverVersion); }
TALVO_API int TALVO_CALL GetTalvoUserID(char* id) { return Run<&tlv::Driver::GetTalvoUserID>(__func__, id); }
TALVO_API int TALVO_CALL SetTalvoUserID(const char* id) { return Run<&tlv::Driver::SetTalvoUserID>(__func__, id); }
TALVO_API int TALVO_CALL SetInitialTimeout(int timeout) { return Run<&tlv::Driver::SetInitialTimeout>(__func__, timeout); }
TALVO_API int TALVO_CALL GetMeasuredIOVoltageValue(unsigned char* value) { return Run<&tlv::Driver::GetMeasuredIOVoltageValue>(__func__, value); }
TALVO_API int TALVO_CALL GetMeasuredIOCurrentValue(unsigned char* value) { return Run<&tlv::Driver::GetMeasuredIOCurrentValue>(__func__, value); }
TALVO_API int TALVO_CALL GetInputDataLines(unsigned char* lines) { return Run<&tlv::Driver::GetInputDataLines>(__func__, lines); }
TALVO_API int TALVO_CALL GetLogicIOCurrentData(unsigned char* data) { return Run<&tlv::Driver::GetLogicIOCurrentData>(__func__, data); }
TALVO_API int TALVO_CALL GetMeasuredPin6CurrentValue(unsigned char* value) { return Run<&tlv::Driver::GetMeasuredPin6CurrentValue>(__func__, value); }
TALVO_API int TALVO_CALL DisableAllTimeouts(int disable) { return Run<&tlv::Driver::DisableAllTimeouts>(__func__, disable); }
TALVO_API int TALVO_CALL SetVsupplyTimeout(int timeout) { return Run<&tlv::Driver::SetVsupplyTimeout>(__func__, timeout); }
TALVO_API int TALVO_CALL SetEnable50mAbat(int enable) { return Run<&tlv::Driver::SetEnable50mAbat>(__func__, enable); }
TALVO_API int TALVO_CALL SetEnableProgVoltagePin4(int enable) { return Run<&tlv::Driver::SetEnableProgVoltagePin4>(__func__, enable); }
TALVO_API int TALVO_CALL GetEnableProgVoltageSupply(int* enabled) { return Run<&tlv::Driver::GetEnableProgVoltageSupply>(__func__, enabled); }
TALVO_API int TALVO_CALL SetEnableProgVoltageSupply(int enable) { return Run<&tlv::Driver::SetEnableProgVoltageSupply>(__func__, enable); }
TALVO_API int TALVO_CALL SetEnableIO(int enable) { return Run<&tlv::Driver::SetEnableIO>(__func__, enable); }
TALVO_API int TALVO_CALL GetProgrammableVoltageSupply(unsigned char* value) { return Run<&tlv::Driver::GetProgrammableVoltageSupply>(__func__, value); }
TALVO_API int TALVO_CALL SetProgrammableVoltageSupply(int value) { return Run<&tlv::Driver::SetProgrammableVoltageSupply>(__func__, value); }
TALVO_API int TALVO_CALL SetOutputVoltage(int value) { return Run<&tlv::Driver::SetOutputVoltage>(__func__, value); }
TALVO_API int TALVO_CALL SetProgrammingVoltage(int value) { return Run<&tlv::Driver::SetProgrammingVoltage>(__func__, value); }
TALVO_API int TALVO_CALL SetInputThresholdVoltage(int value) { return Run<&tlv::Driver::SetInputThresholdVoltage>(__func__, value); }
TALVO_API int TALVO_CALL SetOutput4Specification(int b1, int b2, int b3) { return Run<&tlv::Driver::SetOutput4Specification>(__func__, b1, b2, b3); }
TALVO_API int TALVO_CALL SetOutput3Specification(int b1, int b2, int b3) { return Run<&tlv::Driver::SetOutput3Specification>(__func__, b1, b2, b3); }
TALVO_API int TALVO_CALL SetOutput6Specification(int b1, int b2, int b3) { return Run<&tlv::Driver::SetOutput6Specification>(__func__, b1, b2, b3); }
TALVO_API int TALVO_CALL SetNewInputSpecification(int b1, int b2, int b3) { return Run<&tlv::Driver::SetNewInputSpecification>(__func__, b1, b2, b3); }
TALVO_API int TALVO_CALL SetTimingSpec(int w1) { return Run<&tlv::Driver::SetTimingSpec>(__func__, w1); }
TALVO_API int TALVO_CALL SetIOCurrentThresholdSpec(int b1, int b2) { return Run<&tlv::Driver::SetIOCurrentThresholdSpec>(__func__, b1, b2); }
TALVO_API int TALVO_CALL SetOutputDataLines(int lines) { return Run<&tlv::Driver::SetOutputDataLines>(__func__, lines); }
TALVO_API int TALVO_CALL SetSynchComSpec(int b1, int b2, int b3) { return Run<&tlv::Driver::SetSynchComSpec>(__func__, b1, b2, b3); }
TALVO_API int TALVO_CALL SetAsynchComSpec(int b1, int b2, int w1, int w2) { return Run<&tlv::Driver::SetAsynchComSpec>(__func__, b1, b2, w1, w2); }
TALVO_API int TALVO_CALL SetInputTimingComSpec(int b1, int b2, int b3, int w1, int w2, int w3, int w4) { return Run<&tlv::Driver::SetInputTimingComSpec>(__func__, b1, b2, b3, w1, w2, w3, w4); }
TALVO_API int TALVO_CALL SetEnableResoundMode(int enable) { return Run<&tlv::Driver::SetEnableResoundMode>(__func__, enable); }
TALVO_API int TALVO_CALL SetTrilogyComSpec(int b1, int b2, int b3, int b4, int b5, int b6, int w1, int w2) { return Run<&tlv::Driver::SetTrilogyComSpec>(__func__, b1, b2, b3, b4, b5, b6, w1, w2); }
TALVO_API int TALVO_CALL SetDSDComSpec(int w1, int w2) { return Run<&tlv::Driver::SetDSDComSpec>(__func__, w1, w2); }
TALVO_API int TALVO_CALL SetDSDComSpecRO(int b1, int w1, int w2) { return Run<&tlv::Driver::SetDSDComSpecRO>(__func__, b1, w1, w2); }
TALVO_API int TALVO_CALL SetDSDComSpecExt(int b1, int b2, int b3, int b4, int b5, int b6, int b7, int b8, int w1, int w2) { return Run<&tlv::Driver::SetDSDComSpecExt>(__func__, b1, b2, b3, b4, b5, b6, b7, b8, w1, w2); }
TALVO_API int TALVO_CALL SetIICComSpec(int b1, int b2, int b3, int b4) { return Run<&tlv::Driver::SetIICComSpec>(__func__, b1, b2, b3, b4); }
TALVO_API int TALVO_CALL StartIICWrite(int w1, int w2, unsigned char* status) { return Run<&tlv::Driver::StartIICWrite>(__func__, w1, w2, status); }
TALVO_API int TALVO_CALL StartIICRead(int w1, unsigned char* status) { return Run<&tlv::Driver::StartIICRead>(__func__, w1, status); }
TALVO_API int TALVO_CALL InitIICCommunication(void) { return Run<&tlv::Driver::InitIICCommunication>(__func__); }
TALVO_API int TALVO_CALL GetIICStatus(unsigned char* status) { return Run<&tlv::Driver::GetIICStatus>(__func__, status); }
TALVO_API BitstreamRecord* TALVO_CALL BuildBitstream(BitstreamRecord* stream, int b1, int w1, int w2, int b2, int blockSize, const unsigned char* block) { return Run<&tlv::Driver::BuildBitstream>(__func__, stream, b1, w1, w2, b2, blockSize, block); }
TALVO_API unsigned short TALVO_CALL ExtractBitstreamBlockSize(const BitstreamRecord* stream) { return Run<&tlv::Driver::ExtractBitstreamBlockSize>(__func__, stream); }
TALVO_API int TALVO_CALL SetOutputBitStream(const BitstreamRecord* stream) { return Run<&tlv::Driver::SetOutputBitStream>(__func__, stream); }
TALVO_API int TALVO_CALL SetPin3DataOutputBitStream(const BitstreamRecord* stream) { return Run<&tlv::Driver::SetPin3DataOutputBitStream>(__func__, stream); }
TALVO_API int TALVO_CALL SetPin3TimingDataOutputBS(const BitstreamRecord* stream) { return Run<&tlv::Driver::SetPin3TimingDataOutputBS>(__func__, stream); }
TALVO_API int TALVO_CALL SetPin4DataOutputBitStream(const BitstreamRecord* stream) { return Run<&tlv::Driver::SetPin4DataOutputBitStream>(__func__, stream); }
TALVO_API int TALVO_CALL SetPin3DataOutputBitStreamDiv1(const BitstreamRecord* stream) { return Run<&tlv::Driver::SetPin3DataOutputBitStreamDiv1>(__func__, stream); }
TALVO_API int TALVO_CALL SetPin4DataOutputBitStreamDiv1(const BitstreamRecord* stream) { return Run<&tlv::Driver::SetPin4DataOutputBitStreamDiv1>(__func__, stream); }
TALVO_API int TALVO_CALL SetPin4TimingDataOutputBS(const BitstreamRecord* stream) { return Run<&tlv::Driver::SetPin4TimingDataOutputBS>(__func__, stream); }
TALVO_API int TALVO_CALL ClearOutputBuffer(void) { return Run<&tlv::Driver::ClearOutputBuffer>(__func__); }
TALVO_API int TALVO_CALL AllocateOutputBuffer(int w1) { return Run<&tlv::Driver::AllocateOutputBuffer>(__func__, w1); }
TALVO_API int TALVO_CALL AllocateInputBuffer(int w1) { return Run<&tlv::Driver::AllocateInputBuffer>(__func__, w1); }
TALVO_API int TALVO_CALL ClearInputBuffer(void) { return Run<&tlv::Driver::ClearInputBuffer>(__func__); }
TALVO_API int TALVO_CALL StartDataOutput(int w1, int w2) { return Run<&tlv::Driver::StartDataOutput>(__func__, w1, w2); }
TALVO_API int TALVO_CALL SetVariableClockNumber(int w1, int w2) { return Run<&tlv::Driver::SetVariableClockNumber>(__func__, w1, w2); }
TALVO_API int TALVO_CALL StartDataInput(int w1) { return Run<&tlv::Driver::StartDataInput>(__func__, w1); }
TALVO_API int TALVO_CALL StartDataInputAppend(int w1) { return Run<&tlv::Driver::StartDataInputAppend>(__func__, w1); }
TALVO_API int TALVO_CALL StopDataInput(void) { return Run<&tlv::Driver::StopDataInput>(__func__); }
TALVO_API int TALVO_CALL StartDataOutputAndInput(int w1, int w2, int w3) { return Run<&tlv::Driver::StartDataOutputAndInput>(__func__, w1, w2, w3); }
TALVO_API int TALVO_CALL StartDataOutputAndInputAppend(int w1, int w2, int w3) { return Run<&tlv::Driver::StartDataOutputAndInputAppend>(__func__, w1, w2, w3); }
TALVO_API int TALVO_CALL SetTimeDelay(int w1) { return Run<&tlv::Driver::SetTimeDelay>(__func__, w1); }
TALVO_API int TALVO_CALL GetMeasuredTimingInput(unsigned short* timing) { return Run<&tlv::Driver::GetMeasuredTimingInput>(__func__, timing); }
TALVO_API int TALVO_CALL GetInputData(BitstreamRecord* stream) { return Run<&tlv::Driver::GetInputData>(__func__, stream); }
TALVO_API int TALVO_CALL CompareIOData(int w1, int w2, int w3, int b1, int b2, int b3) { return Run<&tlv::Driver::CompareIOData>(__func__, w1, w2, w3, b1, b2, b3); }
TALVO_API int TALVO_CALL GetCompareIOResult(int* flag) { return Run<&tlv::Driver::GetCompareIOResult>(__func__, flag); }
TALVO_API int TALVO_CALL GetFirstLowImp3(int b1, unsigned char* value) { return Run<&tlv::Driver::GetFirstLowImp3>(__func__, b1, value); }
TALVO_API int TALVO_CALL GetFirstLowImp4(int b1, unsigned char* value) { return Run<&tlv::Driver::GetFirstLowImp4>(__func__, b1, value); }
TALVO_API int TALVO_CALL SetWaitUntil(int b1, int b2, int w1) { return Run<&tlv::Driver::SetWaitUntil>(__func__, b1, b2, w1); }
TALVO_API int TALVO_CALL GetWaitUntilStatus(int* flag) { return Run<&tlv::Driver::GetWaitUntilStatus>(__func__, flag); }
TALVO_API int TALVO_CALL LearnCommandSequence(int b1) { return Run<&tlv::Driver::LearnCommandSequence>(__func__, b1); }
TALVO_API int TALVO_CALL EndCommandSequence(void) { return Run<&tlv::Driver::EndCommandSequence>(__func__); }
TALVO_API int TALVO_CALL ExecuteCommandSequence(int b1) { return Run<&tlv::Driver::ExecuteCommandSequence>(__func__, b1); }
TALVO_API int TALVO_CALL JumpCommandSequence(int b1, int w1, int w2, int w3) { return Run<&tlv::Driver::JumpCommandSequence>(__func__, b1, w1, w2, w3); }
// clang-format on

}  // extern "C"
