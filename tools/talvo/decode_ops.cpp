// The box protocol as the log decoder needs it: each opcode's name, its
// arguments as the export takes them, and the fields of its data reply.
#include <cstdio>

#include "decoder.h"
#include "exports.h"

namespace talvo_tool {
namespace decoder {

// Each row holds the opcode, the name, one letter per argument (read by FrameRest) and the reply
// fields as kind, size and name (read by Reply). An empty field list means that a bare 'A' is
// expected. The size counts only for kinds 'k' and 't'; the others have their length fixed in
// Reply, and 'I' carries its own bit count. A letter that those switches do not know takes no
// bytes, so the bytes behind it would be misread and the checksum looked for too early.
const std::vector<OpDef> kOps = {
    {32, "GetMeasuredIOVoltageValue", "", {{'k', 3, "value"}}},
    {33, "GetMeasuredIOCurrentValue", "", {{'k', 2, "value"}}},
    {34, "GetInputDataLines", "", {{'b', 1, "lines"}}},
    {35, "GetLogicIOCurrentData", "", {{'b', 1, "data"}}},
    {36, "GetMeasuredPin6CurrentValue", "", {{'b', 1, "value"}}},
    {64, "SetHIInterfaceToDefault", "", {}},
    {65, "SetHItoHighImp", "", {}},
    {66, "DisableAllTimeouts", "b", {}},
    {67, "SetVsupplyTimeout", "b", {}},
    {68, "SetEnable50mAbat", "b", {}},
    {69, "SetEnableProgVoltagePin4", "b", {}},
    {70, "SetSelectedHI", "h", {}},
    {71, "GetEnableProgVoltageSupply", "", {{'i', 1, "enabled"}}},
    {72, "SetEnableProgVoltageSupply", "s", {}},
    {73, "SetEnableIO", "s", {}},
    {74, "GetProgrammableVoltageSupply", "", {{'b', 1, "value"}}},
    {75, "SetProgrammableVoltageSupply", "b", {}},
    {76, "SetOutputVoltage", "b", {}},
    {77, "SetProgrammingVoltage", "b", {}},
    {78, "SetInputThresholdVoltage", "b", {}},
    {79, "SetOutput4Specification", "bbb", {}},
    {80, "SetOutput3Specification", "bbb", {}},
    {81, "SetOutput6Specification", "bbs", {}},
    {82, "SetNewInputSpecification", "bbb", {}},
    {83, "SetSynchComSpec", "bbb", {}},
    {84, "SetAsynchComSpec", "bbww", {}},
    {85, "SetInputTimingComSpec", "bbbwwww", {}},
    {86, "SetTimingSpec", "w", {}},
    {87, "SetIOCurrentThresholdSpec", "bb", {}},
    {88, "SetEnableResoundMode", "s", {}},
    {89, "SetTrilogyComSpec", "bbbbbbww", {}},
    {96, "SetOutputDataLines", "b", {}},
    {97, "ClearOutputBuffer", "", {}},
    {98, "SetOutputBitStream", "S", {}},
    {99, "SetPin3DataOutputBitStream", "P", {}},
    {100, "SetDSDComSpec", "ww", {}},
    {101, "SetDSDComSpecRO", "bww", {}},
    {102, "SetDSDComSpecExt", "bbbbbbbbww", {}},
    {103, "SetPin3TimingDataOutputBS", "P", {}},
    {104, "SetPin4DataOutputBitStream", "P", {}},
    {105, "SetPin3DataOutputBitStreamDiv1", "P", {}},
    {106, "SetPin4DataOutputBitStreamDiv1", "P", {}},
    {107, "SetVariableClockNumber", "ww", {}},
    {108, "SetIICComSpec", "bbbb", {}},
    {109, "SetPin4TimingDataOutputBS", "P", {}},
    {110, "JumpCommandSequence", "bwww", {}},
    {111, "SetInitialTimeout", "w", {}},
    {128, "ExecuteCommandSequence", "b", {}},
    {129, "LearnCommandSequence", "b", {}},
    {130, "EndCommandSequence", "", {}},
    {131, "StartDataOutput", "ww", {}},
    {132, "StartDataInput", "w", {}},
    {133, "StopDataInput", "", {}},
    {134, "StartDataOutputAndInput", "www", {}},
    {135, "SetTimeDelay", "w", {}},
    {136, "GetMeasuredTimingInput", "", {{'m', 2, "timing"}}},
    {137, "GetInputData", "", {{'I', 0, "data"}}},
    {138, "AllocateOutputBuffer", "w", {}},
    {139, "CompareIOData", "wwwbbb", {}},
    {140, "GetCompareIOResult", "", {{'f', 1, "flag"}}},
    {141, "StartIICWrite", "ww", {{'b', 1, "status"}}},
    {142, "StartIICRead", "w", {{'b', 1, "status"}}},
    {143, "InitIICCommunication", "", {}},
    {144, "GetIICStatus", "", {{'b', 1, "status"}}},
    {145, "ClearInputBuffer", "", {}},
    {147, "AllocateInputBuffer", "w", {}},
    {148, "StartDataInputAppend", "w", {}},
    {149, "StartDataOutputAndInputAppend", "www", {}},
    {160, "GetSystemID", "", {{'t', 20, "s1"}, {'t', 4, "s2"}, {'t', 4, "s3"}, {'t', 5, "s4"}}},
    {161, "GetSystemStatus", "", {{'i', 1, "status"}}},
    {162, "GetSelfTestStatus", "", {{'k', 3, "result"}}},
    {164, "DownLoadProgramPage", "wwp", {}},
    {165, "PingBox", "", {}},
    {166, "SendBaudCommand", "r", {}},
    {167, "SystemReset", "", {}},
    {192, "GetFirstLowImp3", "b", {{'b', 1, "value"}}},
    {193, "GetFirstLowImp4", "b", {{'b', 1, "value"}}},
    {194, "GetTalvoUserID", "", {{'t', 6, "id"}}},
    {195, "SetTalvoUserID", "t", {}},
    {197, "SetWaitUntil", "bbw", {}},
    {198, "GetWaitUntilStatus", "", {{'f', 1, "flag"}}},
};

// Null marks an unknown opcode, such as 146, 163 or 196, which have no row; FrameRest and
// FrameStartAt both depend on that. The scan returns the first match, so rows may stand in any
// order but an opcode must not appear twice. The pointer stays valid because the table is
// constant.
const OpDef* FindOp(int op) {
  for (const auto& d : kOps)
    if (d.op == op) return &d;
  return nullptr;
}

// Indexed by the argument byte of opcode 166, which FrameRest first checks to be below 5. The
// frame A6 01 A7 thus gets the note "to 9600 baud".
const char* const kRates[5] = {"19200", "9600", "4800", "2400", "1200"};

// Goes through Value, so the quoting is that of the script syntax in which the arguments are
// listed.
std::string Quoted(const std::string& s) { return Value::Text(s).Show(); }
// Both values are cut to their low byte, so a running sum may be passed as it is. The text has a
// fixed length of 32 characters and fits the buffer.
std::string SumNote(unsigned got, unsigned expected) {
  char t[48];
  std::snprintf(t, sizeof t, "checksum %02X, the bytes sum to %02X", got & 0xFF, expected & 0xFF);
  return t;
}
// Two upper-case digits per byte without spaces, so 0A FF becomes "0AFF"; an empty block gives an
// empty string.
std::string HexRun(const std::vector<unsigned char>& b) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}
// Reads a fixed-size text field up to its first zero byte: 41 42 00 43 gives "AB". Without a zero
// the whole block is the text. What follows the zero is lost here but remains in the item's bytes.
std::string TextOf(const std::vector<unsigned char>& b) {
  std::string s;
  for (unsigned char c : b) {
    if (c == 0) break;
    s += static_cast<char>(c);
  }
  return s;
}

}  // namespace decoder
}  // namespace talvo_tool
