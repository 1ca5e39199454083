// An application session through the public exports, for a peak-memory
// measurement: logs in, runs every export once, logs out.  COM1 must lead
// to a running talvo-box (the settings folder is XDG_CONFIG_HOME).  Prints
// how many exports returned 1.
//
//   bench_session          the session
//   bench_session --idle   loads the library and calls one export that
//                          touches nothing (the floor of the measurement)
//   bench_session --each   the session, printing each call's result and
//                          error code (for comparing two ways to the box)
#include <cstdio>
#include <cstring>

#include "talvo.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--idle") == 0) {
    std::printf("idle_logged_in=%d\n", AnyLoggedIn());
    return 0;
  }
  unsigned char b[400] = {}, page[64] = {}, block[2] = {0xAB, 0xC0};
  char s1[21], s2[5], s3[5], s4[6], ver[5], id[7], com[11], port[5], mode[5], lang[13];
  int flag = 0;
  unsigned short timing = 0;
  BitstreamRecord rec{};
  BuildBitstream(&rec, 1, 0x0203, 0x0405, 6, 12, block);
  BitstreamRecord in{0, 0, 0, 0, 0, b};

  const bool each = argc > 1 && std::strcmp(argv[1], "--each") == 0;
  int ok = 0, calls = 0;
  auto count = [&](const char* call, int r) {
    ++calls;
    ok += r == 1 ? 1 : 0;
    if (each) std::printf("%s -> %d, error %d\n", call, r, GetLastTalvoError());
  };
// Each call with its text, for --each.
#define COUNT(call) count(#call, call)
  COUNT(Login(1));
  COUNT(LoggedIn(1));
  COUNT(AnyLoggedIn());
  COUNT(GetComSettings(com));
  COUNT(GetSwitchSettings(port, mode));
  COUNT(GetLanguage(lang));
  COUNT(SetComSettings("COM1,19200", 0));
  COUNT(SetSwitchSettings("NONE", "NONE", 0));
  COUNT(SetLanguage("TALVOWIN.UK", 0));
  COUNT(LockComPort());
  COUNT(UnLockComPort());
  COUNT(SetSelectedHI(0));
  COUNT(GetSystemStatus(&flag));
  COUNT(GetSelfTestStatus(b));
  COUNT(DownLoadProgramPage(1, 2, page));
  COUNT(SetHIInterfaceToDefault());
  COUNT(SetHItoHighImp());
  COUNT(GetSystemID(s1, s2, s3, s4, ver));
  COUNT(GetTalvoUserID(id));
  COUNT(SetTalvoUserID("BENCH1"));
  COUNT(SetInitialTimeout(0));
  COUNT(GetMeasuredIOVoltageValue(b));
  COUNT(GetMeasuredIOCurrentValue(b));
  COUNT(GetInputDataLines(b));
  COUNT(GetLogicIOCurrentData(b));
  COUNT(GetMeasuredPin6CurrentValue(b));
  COUNT(DisableAllTimeouts(0));
  COUNT(SetVsupplyTimeout(0));
  COUNT(SetEnable50mAbat(0));
  COUNT(SetEnableProgVoltagePin4(0));
  COUNT(SetEnableProgVoltageSupply(1));
  COUNT(GetEnableProgVoltageSupply(&flag));
  COUNT(SetEnableIO(1));
  COUNT(SetProgrammableVoltageSupply(130));
  COUNT(GetProgrammableVoltageSupply(b));
  COUNT(SetOutputVoltage(65));
  COUNT(SetProgrammingVoltage(0));
  COUNT(SetInputThresholdVoltage(32));
  COUNT(SetOutput4Specification(1, 0, 0));
  COUNT(SetOutput3Specification(1, 0, 0));
  COUNT(SetOutput6Specification(1, 0, 1));
  COUNT(SetNewInputSpecification(0, 0, 0));
  COUNT(SetTimingSpec(50));
  COUNT(SetIOCurrentThresholdSpec(20, 0));
  COUNT(SetOutputDataLines(0));
  COUNT(SetSynchComSpec(1, 2, 3));
  COUNT(SetAsynchComSpec(1, 2, 3, 4));
  COUNT(SetInputTimingComSpec(1, 2, 3, 4, 5, 6, 7));
  COUNT(SetEnableResoundMode(0));
  COUNT(SetTrilogyComSpec(1, 2, 3, 4, 5, 6, 7, 8));
  COUNT(SetDSDComSpec(1, 2));
  COUNT(SetDSDComSpecRO(1, 2, 3));
  COUNT(SetDSDComSpecExt(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  COUNT(SetIICComSpec(0x50, 0, 0, 0));
  COUNT(InitIICCommunication());
  COUNT(AllocateOutputBuffer(64));
  COUNT(AllocateInputBuffer(400));
  COUNT(SetOutputBitStream(&rec));
  COUNT(StartIICWrite(0, 1, b));
  COUNT(StartIICRead(1, b));
  COUNT(GetIICStatus(b));
  COUNT(ExtractBitstreamBlockSize(&rec) == 12 ? 1 : 0);
  COUNT(ClearOutputBuffer());
  COUNT(SetOutputBitStream(&rec));
  COUNT(SetPin3DataOutputBitStream(&rec));
  COUNT(SetPin3TimingDataOutputBS(&rec));
  COUNT(SetPin4DataOutputBitStream(&rec));
  COUNT(SetPin3DataOutputBitStreamDiv1(&rec));
  COUNT(SetPin4DataOutputBitStreamDiv1(&rec));
  COUNT(SetPin4TimingDataOutputBS(&rec));
  COUNT(SetTimeDelay(0));
  COUNT(SetVariableClockNumber(10, 0));
  COUNT(StartDataOutput(0, 0));
  COUNT(StartDataInput(12));
  COUNT(StartDataInputAppend(12));
  COUNT(StopDataInput());
  COUNT(StartDataOutputAndInput(0, 0, 0));
  COUNT(StartDataOutputAndInputAppend(0, 0, 0));
  COUNT(GetMeasuredTimingInput(&timing));
  COUNT(GetInputData(&in));
  COUNT(CompareIOData(0, 0, 0, 0, 0, 0));
  COUNT(GetCompareIOResult(&flag));
  COUNT(GetFirstLowImp3(1, b));
  COUNT(GetFirstLowImp4(1, b));
  COUNT(SetWaitUntil(0, 1, 10));
  COUNT(GetWaitUntilStatus(&flag));
  COUNT(ClearInputBuffer());
  COUNT(LearnCommandSequence(0));
  COUNT(SetOutputVoltage(70));
  COUNT(EndCommandSequence());
  COUNT(ExecuteCommandSequence(0));
  COUNT(JumpCommandSequence(0, 0, 0, 0));  // the box takes it only inside a sequence
  COUNT(SystemReset());
  (void)GetErrorString(GetLastTalvoError());
  COUNT(Logout());
  std::printf("session_exports=%d\nsession_ok=%d\n", calls, ok);
  return 0;
}
