// The exported functions: each forwards to the one process-wide driver.
#include <cstdlib>
#include <new>

#include "frame/driver.h"
#include "talvo.h"

namespace tlv {

Driver& Instance() {
  // Built in static storage on first use and never destroyed: the loader's
  // unload notification still finds it after static destructors have run.
  alignas(Driver) static unsigned char storage[sizeof(Driver)];
  static Driver* const driver = new (storage) Driver(HostPlatform());
  return *driver;
}

}  // namespace tlv

#if !defined(_WIN32)
// POSIX: the loader notifications come from the toolchain's constructor and
// destructor hooks.  A thread is seen at its first call into the library
// (the thread that loaded it counts as seen, as on Windows), and its end
// through a thread-specific key's destructor.  A key, unlike a thread-local
// object with a destructor, does not pin the library in memory: dlclose
// really unloads it, with the unload work done, and a new load starts from
// the state at load.
#include <pthread.h>

namespace {
void* ModuleAddress() { return reinterpret_cast<void*>(&tlv::Instance); }

pthread_key_t thread_key;
bool have_thread_key = false;
bool unloaded = false;
void* const kSeen = reinterpret_cast<void*>(1);

void OnThreadEnd(void* /*value*/) {
  if (!unloaded) tlv::Instance().LibraryEntry(ModuleAddress(), tlv::kThreadDetach, nullptr);
}

// The unload work, once: from the destructor hook, or earlier from the exit
// handler below, which runs before the host platform object is destroyed.
void UnloadOnce() {
  if (unloaded) return;
  unloaded = true;
  if (have_thread_key) {
    (void)pthread_key_delete(thread_key);  // no thread-end call reaches unloaded code
    have_thread_key = false;
  }
  tlv::Instance().LibraryEntry(ModuleAddress(), tlv::kProcessDetach, nullptr);
}

__attribute__((constructor)) void OnLoad() {
  tlv::Driver& d = tlv::Instance();  // builds the host platform first
  have_thread_key = pthread_key_create(&thread_key, OnThreadEnd) == 0;
  if (have_thread_key) (void)pthread_setspecific(thread_key, kSeen);
  // Registered after the platform object, so it runs before that object's
  // destruction (at exit, and at dlclose).
  (void)std::atexit(UnloadOnce);
  d.LibraryEntry(ModuleAddress(), tlv::kProcessAttach, nullptr);
}
__attribute__((destructor)) void OnUnload() { UnloadOnce(); }
}  // namespace

static inline tlv::Driver& D() {
  if (have_thread_key && pthread_getspecific(thread_key) == nullptr) {
    (void)pthread_setspecific(thread_key, kSeen);
    tlv::Instance().LibraryEntry(ModuleAddress(), tlv::kThreadAttach, nullptr);
  }
  return tlv::Instance();
}
#else
// Windows: the loader's notifications (process attach and detach, thread
// attach and detach, with the Windows reason numbers) reach DllMain through
// the C runtime's DLL entry, which has built the library's static objects
// before the first one and destroys them after the last.
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
  return tlv::Instance().LibraryEntry(module, static_cast<uint32_t>(reason), reserved);
}

static inline tlv::Driver& D() { return tlv::Instance(); }
#endif

extern "C" {

TALVO_API int TALVO_CALL Login(int id) { return D().Login(id); }
TALVO_API int TALVO_CALL Logout(void) { return D().Logout(); }
TALVO_API int TALVO_CALL LoggedIn(int id) { return D().LoggedIn(id); }
TALVO_API int TALVO_CALL AnyLoggedIn(void) { return D().AnyLoggedIn(); }
TALVO_API unsigned char TALVO_CALL GetLastTalvoError(void) { return D().GetLastTalvoError(); }
TALVO_API char* TALVO_CALL GetErrorString(int code) { return D().GetErrorString(code); }
TALVO_API int TALVO_CALL SetLanguage(const char* fileName, int persist) { return D().SetLanguage(fileName, persist); }
TALVO_API int TALVO_CALL GetLanguage(char* fileName) { return D().GetLanguage(fileName); }
TALVO_API int TALVO_CALL SetComSettings(const char* settings, int persist) { return D().SetComSettings(settings, persist); }
TALVO_API int TALVO_CALL GetComSettings(char* settings) { return D().GetComSettings(settings); }
TALVO_API int TALVO_CALL SetSwitchSettings(const char* port, const char* mode, int persist) { return D().SetSwitchSettings(port, mode, persist); }
TALVO_API int TALVO_CALL GetSwitchSettings(char* port, char* mode) { return D().GetSwitchSettings(port, mode); }
TALVO_API int TALVO_CALL LockComPort(void) { return D().LockComPort(); }
TALVO_API int TALVO_CALL UnLockComPort(void) { return D().UnLockComPort(); }
TALVO_API int TALVO_CALL SetSelectedHI(int hi) { return D().SetSelectedHI(hi); }
TALVO_API int TALVO_CALL GetSystemStatus(int* status) { return D().GetSystemStatus(status); }
TALVO_API int TALVO_CALL GetSelfTestStatus(unsigned char* result) { return D().GetSelfTestStatus(result); }
TALVO_API int TALVO_CALL DownLoadProgramPage(int w1, int w2, const unsigned char* page) { return D().DownLoadProgramPage(w1, w2, page); }
TALVO_API int TALVO_CALL SetHIInterfaceToDefault(void) { return D().SetHIInterfaceToDefault(); }
TALVO_API int TALVO_CALL SetHItoHighImp(void) { return D().SetHItoHighImp(); }
TALVO_API int TALVO_CALL SystemReset(void) { return D().SystemReset(); }
TALVO_API int TALVO_CALL GetSystemID(char* s1, char* s2, char* s3, char* s4, char* driverVersion) { return D().GetSystemID(s1, s2, s3, s4, driverVersion); }
TALVO_API int TALVO_CALL GetTalvoUserID(char* id) { return D().GetTalvoUserID(id); }
TALVO_API int TALVO_CALL SetTalvoUserID(const char* id) { return D().SetTalvoUserID(id); }
TALVO_API int TALVO_CALL SetInitialTimeout(int timeout) { return D().SetInitialTimeout(timeout); }
TALVO_API int TALVO_CALL GetMeasuredIOVoltageValue(unsigned char* value) { return D().GetMeasuredIOVoltageValue(value); }
TALVO_API int TALVO_CALL GetMeasuredIOCurrentValue(unsigned char* value) { return D().GetMeasuredIOCurrentValue(value); }
TALVO_API int TALVO_CALL GetInputDataLines(unsigned char* lines) { return D().GetInputDataLines(lines); }
TALVO_API int TALVO_CALL GetLogicIOCurrentData(unsigned char* data) { return D().GetLogicIOCurrentData(data); }
TALVO_API int TALVO_CALL GetMeasuredPin6CurrentValue(unsigned char* value) { return D().GetMeasuredPin6CurrentValue(value); }
TALVO_API int TALVO_CALL DisableAllTimeouts(int disable) { return D().DisableAllTimeouts(disable); }
TALVO_API int TALVO_CALL SetVsupplyTimeout(int timeout) { return D().SetVsupplyTimeout(timeout); }
TALVO_API int TALVO_CALL SetEnable50mAbat(int enable) { return D().SetEnable50mAbat(enable); }
TALVO_API int TALVO_CALL SetEnableProgVoltagePin4(int enable) { return D().SetEnableProgVoltagePin4(enable); }
TALVO_API int TALVO_CALL GetEnableProgVoltageSupply(int* enabled) { return D().GetEnableProgVoltageSupply(enabled); }
TALVO_API int TALVO_CALL SetEnableProgVoltageSupply(int enable) { return D().SetEnableProgVoltageSupply(enable); }
TALVO_API int TALVO_CALL SetEnableIO(int enable) { return D().SetEnableIO(enable); }
TALVO_API int TALVO_CALL GetProgrammableVoltageSupply(unsigned char* value) { return D().GetProgrammableVoltageSupply(value); }
TALVO_API int TALVO_CALL SetProgrammableVoltageSupply(int value) { return D().SetProgrammableVoltageSupply(value); }
TALVO_API int TALVO_CALL SetOutputVoltage(int value) { return D().SetOutputVoltage(value); }
TALVO_API int TALVO_CALL SetProgrammingVoltage(int value) { return D().SetProgrammingVoltage(value); }
TALVO_API int TALVO_CALL SetInputThresholdVoltage(int value) { return D().SetInputThresholdVoltage(value); }
TALVO_API int TALVO_CALL SetOutput4Specification(int b1, int b2, int b3) { return D().SetOutput4Specification(b1, b2, b3); }
TALVO_API int TALVO_CALL SetOutput3Specification(int b1, int b2, int b3) { return D().SetOutput3Specification(b1, b2, b3); }
TALVO_API int TALVO_CALL SetOutput6Specification(int b1, int b2, int b3) { return D().SetOutput6Specification(b1, b2, b3); }
TALVO_API int TALVO_CALL SetNewInputSpecification(int b1, int b2, int b3) { return D().SetNewInputSpecification(b1, b2, b3); }
TALVO_API int TALVO_CALL SetTimingSpec(int w1) { return D().SetTimingSpec(w1); }
TALVO_API int TALVO_CALL SetIOCurrentThresholdSpec(int b1, int b2) { return D().SetIOCurrentThresholdSpec(b1, b2); }
TALVO_API int TALVO_CALL SetOutputDataLines(int lines) { return D().SetOutputDataLines(lines); }
TALVO_API int TALVO_CALL SetSynchComSpec(int b1, int b2, int b3) { return D().SetSynchComSpec(b1, b2, b3); }
TALVO_API int TALVO_CALL SetAsynchComSpec(int b1, int b2, int w1, int w2) { return D().SetAsynchComSpec(b1, b2, w1, w2); }
TALVO_API int TALVO_CALL SetInputTimingComSpec(int b1, int b2, int b3, int w1, int w2, int w3, int w4) { return D().SetInputTimingComSpec(b1, b2, b3, w1, w2, w3, w4); }
TALVO_API int TALVO_CALL SetEnableResoundMode(int enable) { return D().SetEnableResoundMode(enable); }
TALVO_API int TALVO_CALL SetTrilogyComSpec(int b1, int b2, int b3, int b4, int b5, int b6, int w1, int w2) { return D().SetTrilogyComSpec(b1, b2, b3, b4, b5, b6, w1, w2); }
TALVO_API int TALVO_CALL SetDSDComSpec(int w1, int w2) { return D().SetDSDComSpec(w1, w2); }
TALVO_API int TALVO_CALL SetDSDComSpecRO(int b1, int w1, int w2) { return D().SetDSDComSpecRO(b1, w1, w2); }
TALVO_API int TALVO_CALL SetDSDComSpecExt(int b1, int b2, int b3, int b4, int b5, int b6, int b7, int b8, int w1, int w2) { return D().SetDSDComSpecExt(b1, b2, b3, b4, b5, b6, b7, b8, w1, w2); }
TALVO_API int TALVO_CALL SetIICComSpec(int b1, int b2, int b3, int b4) { return D().SetIICComSpec(b1, b2, b3, b4); }
TALVO_API int TALVO_CALL StartIICWrite(int w1, int w2, unsigned char* status) { return D().StartIICWrite(w1, w2, status); }
TALVO_API int TALVO_CALL StartIICRead(int w1, unsigned char* status) { return D().StartIICRead(w1, status); }
TALVO_API int TALVO_CALL InitIICCommunication(void) { return D().InitIICCommunication(); }
TALVO_API int TALVO_CALL GetIICStatus(unsigned char* status) { return D().GetIICStatus(status); }
TALVO_API BitstreamRecord* TALVO_CALL BuildBitstream(BitstreamRecord* stream, int b1, int w1, int w2, int b2, int blockSize, const unsigned char* block) { return D().BuildBitstream(stream, b1, w1, w2, b2, blockSize, block); }
TALVO_API unsigned short TALVO_CALL ExtractBitstreamBlockSize(const BitstreamRecord* stream) { return D().ExtractBitstreamBlockSize(stream); }
TALVO_API int TALVO_CALL SetOutputBitStream(const BitstreamRecord* stream) { return D().SetOutputBitStream(stream); }
TALVO_API int TALVO_CALL SetPin3DataOutputBitStream(const BitstreamRecord* stream) { return D().SetPin3DataOutputBitStream(stream); }
TALVO_API int TALVO_CALL SetPin3TimingDataOutputBS(const BitstreamRecord* stream) { return D().SetPin3TimingDataOutputBS(stream); }
TALVO_API int TALVO_CALL SetPin4DataOutputBitStream(const BitstreamRecord* stream) { return D().SetPin4DataOutputBitStream(stream); }
TALVO_API int TALVO_CALL SetPin3DataOutputBitStreamDiv1(const BitstreamRecord* stream) { return D().SetPin3DataOutputBitStreamDiv1(stream); }
TALVO_API int TALVO_CALL SetPin4DataOutputBitStreamDiv1(const BitstreamRecord* stream) { return D().SetPin4DataOutputBitStreamDiv1(stream); }
TALVO_API int TALVO_CALL SetPin4TimingDataOutputBS(const BitstreamRecord* stream) { return D().SetPin4TimingDataOutputBS(stream); }
TALVO_API int TALVO_CALL ClearOutputBuffer(void) { return D().ClearOutputBuffer(); }
TALVO_API int TALVO_CALL AllocateOutputBuffer(int w1) { return D().AllocateOutputBuffer(w1); }
TALVO_API int TALVO_CALL AllocateInputBuffer(int w1) { return D().AllocateInputBuffer(w1); }
TALVO_API int TALVO_CALL ClearInputBuffer(void) { return D().ClearInputBuffer(); }
TALVO_API int TALVO_CALL StartDataOutput(int w1, int w2) { return D().StartDataOutput(w1, w2); }
TALVO_API int TALVO_CALL SetVariableClockNumber(int w1, int w2) { return D().SetVariableClockNumber(w1, w2); }
TALVO_API int TALVO_CALL StartDataInput(int w1) { return D().StartDataInput(w1); }
TALVO_API int TALVO_CALL StartDataInputAppend(int w1) { return D().StartDataInputAppend(w1); }
TALVO_API int TALVO_CALL StopDataInput(void) { return D().StopDataInput(); }
TALVO_API int TALVO_CALL StartDataOutputAndInput(int w1, int w2, int w3) { return D().StartDataOutputAndInput(w1, w2, w3); }
TALVO_API int TALVO_CALL StartDataOutputAndInputAppend(int w1, int w2, int w3) { return D().StartDataOutputAndInputAppend(w1, w2, w3); }
TALVO_API int TALVO_CALL SetTimeDelay(int w1) { return D().SetTimeDelay(w1); }
TALVO_API int TALVO_CALL GetMeasuredTimingInput(unsigned short* timing) { return D().GetMeasuredTimingInput(timing); }
TALVO_API int TALVO_CALL GetInputData(BitstreamRecord* stream) { return D().GetInputData(stream); }
TALVO_API int TALVO_CALL CompareIOData(int w1, int w2, int w3, int b1, int b2, int b3) { return D().CompareIOData(w1, w2, w3, b1, b2, b3); }
TALVO_API int TALVO_CALL GetCompareIOResult(int* flag) { return D().GetCompareIOResult(flag); }
TALVO_API int TALVO_CALL GetFirstLowImp3(int b1, unsigned char* value) { return D().GetFirstLowImp3(b1, value); }
TALVO_API int TALVO_CALL GetFirstLowImp4(int b1, unsigned char* value) { return D().GetFirstLowImp4(b1, value); }
TALVO_API int TALVO_CALL SetWaitUntil(int b1, int b2, int w1) { return D().SetWaitUntil(b1, b2, w1); }
TALVO_API int TALVO_CALL GetWaitUntilStatus(int* flag) { return D().GetWaitUntilStatus(flag); }
TALVO_API int TALVO_CALL LearnCommandSequence(int b1) { return D().LearnCommandSequence(b1); }
TALVO_API int TALVO_CALL EndCommandSequence(void) { return D().EndCommandSequence(); }
TALVO_API int TALVO_CALL ExecuteCommandSequence(int b1) { return D().ExecuteCommandSequence(b1); }
TALVO_API int TALVO_CALL JumpCommandSequence(int b1, int w1, int w2, int w3) { return D().JumpCommandSequence(b1, w1, w2, w3); }

}  // extern "C"
