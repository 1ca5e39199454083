// The end-to-end scenario: an application's view of the real library
// (libtlv32225.so, or tlv32225.dll under Wine) against the box emulator on
// a pseudo-terminal.  It uses nothing but include/talvo.h: the library is
// loaded at run time and every export declared there is looked up by its
// plain name, as fitting applications do.
//
//   scenario LIBRARY PART CONTROL_DIR LOG_FILE
//
// PART "first"  (box listening at 19200): login, device commands with
//               readbacks, SetComSettings to 9600 and back, logout, and the
//               diagnostic log's content (the settings turn on HEXLOG).
// PART "second" (box listening at 1200, configured rate 19200): login with
//               the whole rate search, a readback, then the box is stopped
//               (the device vanishes while open): commands fail fast with
//               202; the box is started again under the same name: the
//               next command works without a new login; Logout and a new
//               Login work.
//
// The harness stops and starts the box on request: the scenario creates
// CONTROL_DIR/<request> and waits for CONTROL_DIR/<request>.done.
//
// Prints one line per check and the time each step took; exit status 0
// when every check passed.
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#else
#include <dlfcn.h>
#include <time.h>
#endif

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "talvo.h"

// Every export that talvo.h declares.
#define TLV_E2E_EXPORTS(X)                                                                                   \
  X(Login) X(Logout) X(LoggedIn) X(AnyLoggedIn) X(GetLastTalvoError) X(GetErrorString) X(SetLanguage)        \
  X(GetLanguage) X(SetComSettings) X(GetComSettings) X(SetSwitchSettings) X(GetSwitchSettings) X(LockComPort) \
  X(UnLockComPort) X(SetSelectedHI) X(GetSystemStatus) X(GetSelfTestStatus) X(DownLoadProgramPage)           \
  X(SetHIInterfaceToDefault) X(SetHItoHighImp) X(SystemReset) X(GetSystemID) X(GetTalvoUserID)               \
  X(SetTalvoUserID) X(SetInitialTimeout) X(GetMeasuredIOVoltageValue) X(GetMeasuredIOCurrentValue)           \
  X(GetInputDataLines) X(GetLogicIOCurrentData) X(GetMeasuredPin6CurrentValue) X(DisableAllTimeouts)         \
  X(SetVsupplyTimeout) X(SetEnable50mAbat) X(SetEnableProgVoltagePin4) X(GetEnableProgVoltageSupply)         \
  X(SetEnableProgVoltageSupply) X(SetEnableIO) X(GetProgrammableVoltageSupply)                               \
  X(SetProgrammableVoltageSupply) X(SetOutputVoltage) X(SetProgrammingVoltage) X(SetInputThresholdVoltage)   \
  X(SetOutput4Specification) X(SetOutput3Specification) X(SetOutput6Specification)                           \
  X(SetNewInputSpecification) X(SetTimingSpec) X(SetIOCurrentThresholdSpec) X(SetOutputDataLines)            \
  X(SetSynchComSpec) X(SetAsynchComSpec) X(SetInputTimingComSpec) X(SetEnableResoundMode)                    \
  X(SetTrilogyComSpec) X(SetDSDComSpec) X(SetDSDComSpecRO) X(SetDSDComSpecExt) X(SetIICComSpec)              \
  X(StartIICWrite) X(StartIICRead) X(InitIICCommunication) X(GetIICStatus) X(BuildBitstream)                 \
  X(ExtractBitstreamBlockSize) X(SetOutputBitStream) X(SetPin3DataOutputBitStream)                           \
  X(SetPin3TimingDataOutputBS) X(SetPin4DataOutputBitStream) X(SetPin3DataOutputBitStreamDiv1)               \
  X(SetPin4DataOutputBitStreamDiv1) X(SetPin4TimingDataOutputBS) X(ClearOutputBuffer) X(AllocateOutputBuffer) \
  X(AllocateInputBuffer) X(ClearInputBuffer) X(StartDataOutput) X(SetVariableClockNumber) X(StartDataInput)  \
  X(StartDataInputAppend) X(StopDataInput) X(StartDataOutputAndInput) X(StartDataOutputAndInputAppend)       \
  X(SetTimeDelay) X(GetMeasuredTimingInput) X(GetInputData) X(CompareIOData) X(GetCompareIOResult)           \
  X(GetFirstLowImp3) X(GetFirstLowImp4) X(SetWaitUntil) X(GetWaitUntilStatus) X(LearnCommandSequence)       \
  X(EndCommandSequence) X(ExecuteCommandSequence) X(JumpCommandSequence)

namespace {

// The exports, with the types (and calling convention) that talvo.h gives them.
struct Api {
#define TLV_E2E_MEMBER(name) decltype(&::name) name = nullptr;
  TLV_E2E_EXPORTS(TLV_E2E_MEMBER)
#undef TLV_E2E_MEMBER
};

Api api;
int failures = 0;

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

void Check(bool ok, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::printf(ok ? "ok    " : "FAIL  ");
  std::vprintf(format, args);
  std::printf("\n");
  std::fflush(stdout);
  va_end(args);
  if (!ok) ++failures;
}

#if defined(_WIN32)
using Module = HMODULE;
Module Open(const char* path) { return LoadLibraryA(path); }
void* Find(Module m, const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); }
uint64_t NowMs() { return GetTickCount(); }
void SleepMs(unsigned ms) { Sleep(ms); }
#else
using Module = void*;
Module Open(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Find(Module m, const char* name) { return dlsym(m, name); }
uint64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
void SleepMs(unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}
#endif

bool LoadApi(const char* path) {
  const Module m = Open(path);
  if (m == nullptr) {
    Check(false, "load %s", path);
    return false;
  }
  int missing = 0;
#define TLV_E2E_FIND(name)                                                  \
  api.name = reinterpret_cast<decltype(&::name)>(Find(m, #name));           \
  if (api.name == nullptr) {                                                \
    Check(false, "export %s found by its plain name", #name);               \
    ++missing;                                                              \
  }
  TLV_E2E_EXPORTS(TLV_E2E_FIND)
#undef TLV_E2E_FIND
  Check(missing == 0, "every export of talvo.h found by its plain name");
  return missing == 0;
}

// The last error with its text, for the report.
std::string LastErrorText(unsigned code) {
  const char* text = api.GetErrorString(static_cast<int>(code));
  return std::to_string(code) + " (" + (text != nullptr ? text : "") + ")";
}

bool FileThere(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// Asks the harness for request and waits until it is done.
bool Request(const std::string& control, const char* request) {
  const std::string path = control + "/" + request;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fclose(f);
  const std::string done = path + ".done";
  for (int i = 0; i < 600; ++i) {
    if (FileThere(done)) return true;
    SleepMs(50);
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return s;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
  std::fclose(f);
  return s;
}

// A frame or reply as the hexadecimal log shows it: "%02X " per byte,
// the checksum (8-bit sum of all bytes) appended.
std::string HexWithSum(const uint8_t* bytes, std::size_t n) {
  std::string s;
  unsigned sum = 0;
  char hex[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02X ", bytes[i]);
    s += hex;
    sum += bytes[i];
  }
  std::snprintf(hex, sizeof hex, "%02X ", sum & 0xFFu);
  return s + hex;
}

std::string ComSettings() {
  char buffer[32] = {};
  api.GetComSettings(buffer);
  return buffer;
}

// The readbacks that show device commands reach the box and come back.
void Readbacks(const char* user_id, int voltage) {
  Check(api.SetTalvoUserID(user_id) == 1, "SetTalvoUserID(\"%s\")", user_id);
  char id[16] = {};
  const int read_id = api.GetTalvoUserID(id);
  Check(read_id == 1 && std::strcmp(id, user_id) == 0, "GetTalvoUserID reads back \"%s\" (got \"%s\")", user_id, id);
  unsigned char v = 0;
  Check(api.SetProgrammableVoltageSupply(voltage) == 1, "SetProgrammableVoltageSupply(%d)", voltage);
  const int read_voltage = api.GetProgrammableVoltageSupply(&v);
  Check(read_voltage == 1 && v == voltage, "GetProgrammableVoltageSupply reads back %d (got %d)", voltage, v);
  for (int enable = 1; enable >= 0; --enable) {
    int got = -1;
    Check(api.SetEnableProgVoltageSupply(enable) == 1, "SetEnableProgVoltageSupply(%d)", enable);
    const int read_enable = api.GetEnableProgVoltageSupply(&got);
    Check(read_enable == 1 && got == enable, "GetEnableProgVoltageSupply reads back %d (got %d)", enable, got);
  }
}


int First(const std::string& log_path) {
  Check(api.AnyLoggedIn() == 0, "nobody logged in after loading");
  Check(ComSettings() == "COM1,19200", "GetComSettings gives the configured \"COM1,19200\" (got \"%s\")",
        ComSettings().c_str());

  uint64_t t = NowMs();
  const int login = api.Login(7);
  const unsigned login_error = api.GetLastTalvoError();
  Check(login == 1, "Login(7) at 19200 in %u ms (error %s)", static_cast<unsigned>(NowMs() - t),
        LastErrorText(login_error).c_str());
  if (login != 1) return 1;
  Check(api.LoggedIn(7) == 1 && api.AnyLoggedIn() == 1, "LoggedIn(7) and AnyLoggedIn");

  unsigned char self_test[3] = {9, 9, 9};
  Check(api.GetSelfTestStatus(self_test) == 1 && self_test[0] == 0 && self_test[1] == 0 && self_test[2] == 0,
        "GetSelfTestStatus gives 00 00 00");
  Readbacks("E2E-01", 0x5A);
  char s1[32] = {}, s2[16] = {}, s3[16] = {}, s4[16] = {}, version[16] = {};
  t = NowMs();
  const int system_id = api.GetSystemID(s1, s2, s3, s4, version);
  const unsigned system_id_ms = static_cast<unsigned>(NowMs() - t);
  Check(system_id == 1 && std::strcmp(version, "2.25") == 0,
        "GetSystemID (\"%s\" \"%s\" \"%s\" \"%s\", driver \"%s\") in %u ms", s1, s2, s3, s4, version,
        system_id_ms);

  t = NowMs();
  const int changed = api.SetComSettings("COM1,9600", 0);
  Check(changed == 1 && ComSettings() == "COM1,9600", "SetComSettings(\"COM1,9600\") in %u ms, now \"%s\"",
        static_cast<unsigned>(NowMs() - t), ComSettings().c_str());
  char id[16] = {};
  Check(api.GetTalvoUserID(id) == 1 && std::strcmp(id, "E2E-01") == 0, "commands at 9600: user id \"%s\"", id);
  Check(api.SetComSettings("COM1,19200", 0) == 1 && ComSettings() == "COM1,19200", "SetComSettings back to 19200");
  Check(api.GetTalvoUserID(id) == 1 && std::strcmp(id, "E2E-01") == 0, "commands at 19200 again");

  Check(api.Logout() == 1 && api.AnyLoggedIn() == 0, "Logout");
  const char* text = api.GetErrorString(202);
  Check(text != nullptr && std::strncmp(text, "The serial port could not be opened.", 36) == 0,
        "error texts come from the language file beside the library (\"%s\")", text != nullptr ? text : "");
  Check(api.GetTalvoUserID(id) == 0 && api.GetLastTalvoError() == 205, "a command after Logout is refused with 205");

  // The log, with HEXLOG on: the banner first, then the traffic.
  const std::string log = ReadFile(log_path);
  const std::string banner = "\r\nDebug Log to TALVO driver 2.25";
  Check(log.compare(0, banner.size(), banner) == 0, "the log starts with the banner (%zu bytes logged)", log.size());
  Check(log.find("\r\n>>A5 A5 \r\n<<41 ") != std::string::npos, "the log holds a ping and its acknowledgement");
  const uint8_t set_id[] = {195, 'E', '2', 'E', '-', '0', '1'};
  const std::string set_line = "\r\n>>" + HexWithSum(set_id, sizeof set_id) + "\r\n<<41 ";
  Check(log.find(set_line) != std::string::npos, "the log holds SetTalvoUserID's frame and 'A'");
  const uint8_t get_id[] = {194};
  const uint8_t reply[] = {'D', 'E', '2', 'E', '-', '0', '1'};
  const std::string get_line = "\r\n>>" + HexWithSum(get_id, sizeof get_id) + "\r\n<<" + HexWithSum(reply, sizeof reply);
  Check(log.find(get_line) != std::string::npos, "the log holds GetTalvoUserID's frame and its data reply");
  return 0;
}

int Second(const std::string& control) {
  Check(ComSettings() == "COM1,19200", "configured rate 19200");
  uint64_t t = NowMs();
  const int login = api.Login(9);
  const unsigned login_error = api.GetLastTalvoError();
  Check(login == 1, "Login(9) with the box at 1200: the rate search took %u ms (error %s)",
        static_cast<unsigned>(NowMs() - t), LastErrorText(login_error).c_str());
  if (login != 1) return 1;
  Check(ComSettings() == "COM1,19200", "the box was brought to 19200 (settings \"%s\")", ComSettings().c_str());
  Readbacks("E2E-02", 0x21);

  // The device vanishes while open: every command fails at once with 202
  // ("could not open the port"), the truth, and not with a serial error of
  // the dead handle.
  Check(Request(control, "stop"), "the box is stopped");
  char id[16] = {};
  for (int i = 0; i < 2; ++i) {
    t = NowMs();
    const int r = api.GetTalvoUserID(id);
    const unsigned code = api.GetLastTalvoError();
    const unsigned ms = static_cast<unsigned>(NowMs() - t);
    Check(r == 0 && code == 202 && ms < 1000, "with the device gone a command fails in %u ms with %s", ms,
          LastErrorText(code).c_str());
  }
  t = NowMs();
  const int r = api.SetOutputVoltage(10);
  const unsigned code = api.GetLastTalvoError();
  Check(r == 0 && code == 202 && NowMs() - t < 1000, "SetOutputVoltage fails in %u ms with %s",
        static_cast<unsigned>(NowMs() - t), LastErrorText(code).c_str());
  Check(api.LoggedIn(9) == 0 && api.GetLastTalvoError() == 202 && api.AnyLoggedIn() == 1,
        "the login stays, but LoggedIn says the port is not usable (202)");

  // Back under the same name: the first command works, without a new login.
  Check(Request(control, "start"), "the box is back");
  t = NowMs();
  const int back = api.GetTalvoUserID(id);
  const unsigned back_code = api.GetLastTalvoError();
  Check(back == 1, "the first command after the device came back works (%u ms, user id \"%s\", error %s)",
        static_cast<unsigned>(NowMs() - t), id, LastErrorText(back_code).c_str());
  Readbacks("E2E-03", 0x33);
  t = NowMs();
  const int logout = api.Logout();
  Check(logout == 1, "Logout (%u ms, error %s)", static_cast<unsigned>(NowMs() - t),
        LastErrorText(api.GetLastTalvoError()).c_str());
  t = NowMs();
  const int again = api.Login(9);
  const unsigned again_error = api.GetLastTalvoError();
  Check(again == 1, "a new Login works in %u ms (error %s)", static_cast<unsigned>(NowMs() - t),
        LastErrorText(again_error).c_str());
  Check(again == 1 && api.GetTalvoUserID(id) == 1, "commands work again (user id \"%s\")", id);
  Check(api.Logout() == 1, "Logout");

  // No device at all: the open fails at once.
  Check(Request(control, "stop"), "the box is stopped again");
  t = NowMs();
  const int absent = api.Login(9);
  const unsigned absent_code = api.GetLastTalvoError();
  Check(absent == 0 && absent_code == 202 && NowMs() - t < 1000, "Login without a device fails in %u ms with %s",
        static_cast<unsigned>(NowMs() - t), LastErrorText(absent_code).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s LIBRARY first|second CONTROL_DIR LOG_FILE\n", argv[0]);
    return 2;
  }
  const uint64_t start = NowMs();
  if (!LoadApi(argv[1])) return 1;
  const std::string part = argv[2];
  if (part == "first") First(argv[4]);
  else if (part == "second") Second(argv[3]);
  else return 2;
  Say("%s: %d failed, %u ms\n", part.c_str(), failures, static_cast<unsigned>(NowMs() - start));
  return failures == 0 ? 0 : 1;
}
