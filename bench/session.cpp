// An application session through the public exports, for a peak-memory
// measurement: logs in, runs every export once, logs out.  COM1 must lead
// to a running talvo-box (the settings folder is XDG_CONFIG_HOME).  Prints
// how many exports returned 1.
//
//   bench_session          the session
//   bench_session --idle   loads the library and calls one export that
//                          touches nothing (the floor of the measurement)
#include <cstdio>
#include <cstring>

#include "talvo.h"

// Runs the exports in dependency order: login first, then settings, voltages and specifications,
// then buffers, the bitstreams that fill them and the transfers that use them, and last a command
// sequence, a reset and the logout. Each result goes through one counter and a failure does not
// stop the run, so later calls may fail only because an earlier one did. The exit code is 0 either
// way; only the two printed totals tell success from failure.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--idle") == 0) {
    std::printf("idle_logged_in=%d\n", AnyLoggedIn());
    return 0;
  }
  // b is scratch space shared by many of the calls below, so its contents do not last from one to
  // the next.
  unsigned char b[400] = {}, page[64] = {}, block[2] = {0xAB, 0xC0};
  // The exports get no buffer lengths, so each array must hold its longest text and the
  // terminator: "COM1,19200" is 10 characters plus one, the 11 of com.
  char s1[21], s2[5], s3[5], s4[6], ver[5], id[7], com[11], port[5], mode[5], lang[13];
  int flag = 0;
  unsigned short timing = 0;
  BitstreamRecord rec{};
  BuildBitstream(&rec, 1, 0x0203, 0x0405, 6, 12, block);
  // in carries b as its data block, whose 400 bytes match the size asked of AllocateInputBuffer.
  BitstreamRecord in{0, 0, 0, 0, 0, b};

  int ok = 0, calls = 0;
  auto count = [&](int r) {
    ++calls;
    // Only an exact 1 counts as success; any other value raises calls alone.
    ok += r == 1 ? 1 : 0;
  };
  count(Login(1));
  // These two can return 1 only while the login above holds.
  count(LoggedIn(1));
  count(AnyLoggedIn());
  count(GetComSettings(com));
  count(GetSwitchSettings(port, mode));
  count(GetLanguage(lang));
  count(SetComSettings("COM1,19200", 0));
  count(SetSwitchSettings("NONE", "NONE", 0));
  count(SetLanguage("TALVOWIN.UK", 0));
  count(LockComPort());
  count(UnLockComPort());
  count(SetSelectedHI(0));
  count(GetSystemStatus(&flag));
  count(GetSelfTestStatus(b));
  count(DownLoadProgramPage(1, 2, page));
  count(SetHIInterfaceToDefault());
  count(SetHItoHighImp());
  count(GetSystemID(s1, s2, s3, s4, ver));
  count(GetTalvoUserID(id));
  count(SetTalvoUserID("BENCH1"));
  count(SetInitialTimeout(0));
  count(GetMeasuredIOVoltageValue(b));
  count(GetMeasuredIOCurrentValue(b));
  count(GetInputDataLines(b));
  count(GetLogicIOCurrentData(b));
  count(GetMeasuredPin6CurrentValue(b));
  count(DisableAllTimeouts(0));
  count(SetVsupplyTimeout(0));
  count(SetEnable50mAbat(0));
  count(SetEnableProgVoltagePin4(0));
  count(SetEnableProgVoltageSupply(1));
  count(GetEnableProgVoltageSupply(&flag));
  count(SetEnableIO(1));
  count(SetProgrammableVoltageSupply(130));
  count(GetProgrammableVoltageSupply(b));
  count(SetOutputVoltage(65));
  count(SetProgrammingVoltage(0));
  count(SetInputThresholdVoltage(32));
  count(SetOutput4Specification(1, 0, 0));
  count(SetOutput3Specification(1, 0, 0));
  count(SetOutput6Specification(1, 0, 1));
  count(SetNewInputSpecification(0, 0, 0));
  count(SetTimingSpec(50));
  count(SetIOCurrentThresholdSpec(20, 0));
  count(SetOutputDataLines(0));
  count(SetSynchComSpec(1, 2, 3));
  count(SetAsynchComSpec(1, 2, 3, 4));
  count(SetInputTimingComSpec(1, 2, 3, 4, 5, 6, 7));
  count(SetEnableResoundMode(0));
  count(SetTrilogyComSpec(1, 2, 3, 4, 5, 6, 7, 8));
  count(SetDSDComSpec(1, 2));
  count(SetDSDComSpecRO(1, 2, 3));
  count(SetDSDComSpecExt(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  count(SetIICComSpec(0x50, 0, 0, 0));
  count(InitIICCommunication());
  count(AllocateOutputBuffer(64));
  count(AllocateInputBuffer(400));
  count(SetOutputBitStream(&rec));
  count(StartIICWrite(0, 1, b));
  count(StartIICRead(1, b));
  count(GetIICStatus(b));
  // This export returns a bit count, not a success flag, so it is compared with the 12 bits given
  // to BuildBitstream and turned into 1 or 0.
  count(ExtractBitstreamBlockSize(&rec) == 12 ? 1 : 0);
  count(ClearOutputBuffer());
  // Loaded again because the buffer has just been cleared and the output calls below need data.
  count(SetOutputBitStream(&rec));
  count(SetPin3DataOutputBitStream(&rec));
  count(SetPin3TimingDataOutputBS(&rec));
  count(SetPin4DataOutputBitStream(&rec));
  count(SetPin3DataOutputBitStreamDiv1(&rec));
  count(SetPin4DataOutputBitStreamDiv1(&rec));
  count(SetPin4TimingDataOutputBS(&rec));
  count(SetTimeDelay(0));
  count(SetVariableClockNumber(10, 0));
  count(StartDataOutput(0, 0));
  count(StartDataInput(12));
  count(StartDataInputAppend(12));
  count(StopDataInput());
  count(StartDataOutputAndInput(0, 0, 0));
  count(StartDataOutputAndInputAppend(0, 0, 0));
  count(GetMeasuredTimingInput(&timing));
  count(GetInputData(&in));
  count(CompareIOData(0, 0, 0, 0, 0, 0));
  count(GetCompareIOResult(&flag));
  count(GetFirstLowImp3(1, b));
  count(GetFirstLowImp4(1, b));
  count(SetWaitUntil(0, 1, 10));
  count(GetWaitUntilStatus(&flag));
  count(ClearInputBuffer());
  count(LearnCommandSequence(0));
  // Issued between learn and end, so it becomes the content of the sequence executed below.
  count(SetOutputVoltage(70));
  count(EndCommandSequence());
  count(ExecuteCommandSequence(0));
  count(JumpCommandSequence(0, 0, 0, 0));  // the box takes it only inside a sequence
  count(SystemReset());
  (void)GetErrorString(GetLastTalvoError());
  // Must come before the printout, or the logout would be missing from both totals.
  count(Logout());
  std::printf("session_exports=%d\nsession_ok=%d\n", calls, ok);
  return 0;
}
