// The command set of the emulated box: one row per opcode with its name,
// its argument layout (box/ops.h) and the handler that carries it out.
// A new command is one row here and one handler in the file of its family.
#include <array>

#include "box/ops.h"

namespace talvo_box {

// Keeps the command set as a table and answers what depends on it: an opcode's row, the length of
// its frame and its name. The other methods here go through the lookup, which gives null for an
// opcode without a row. The layout string of a row decides how many argument bytes a frame
// carries, so it has to agree with what the row's handler reads from its arguments.
const Box::OpInfo* Box::Info(uint8_t op) {
  // Each row carries its own opcode, so the rows can be grouped by family and stand in any order.
  struct Row {
    uint8_t op;
    OpInfo info;
  };
  // Some rows share a handler that tells them apart by opcode: SetOutputSpecification picks the
  // pin from 79, 80 or 81, SetComSpec adds time for 85, and GetFirstLowImp adds 1000 us for 193.
  // Changing such a number here means changing it in the handler too. If two rows had the same
  // opcode, the later one would silently win.
  static const Row kRows[] = {
      // ---- measurements (box/commands.cpp)
      {32, {"GetMeasuredIOVoltageValue", "", &Box::GetMeasuredIOVoltageValue}},
      {33, {"GetMeasuredIOCurrentValue", "", &Box::GetMeasuredIOCurrentValue}},
      {34, {"GetInputDataLines", "", &Box::GetInputDataLines}},
      {35, {"GetLogicIOCurrentData", "", &Box::GetLogicIOCurrentData}},
      {36, {"GetMeasuredPin6CurrentValue", "", &Box::GetMeasuredPin6CurrentValue}},
      // ---- interface state (box/commands.cpp)
      {64, {"SetHIInterfaceToDefault", "", &Box::SetHIInterfaceToDefault}},
      {65, {"SetHItoHighImp", "", &Box::SetHItoHighImp}},
      {66, {"DisableAllTimeouts", "B", &Box::DisableAllTimeouts}},
      {67, {"SetVsupplyTimeout", "B", &Box::SetVsupplyTimeout}},
      {68, {"SetEnable50mAbat", "B", &Box::SetEnable50mAbat}},
      {69, {"SetEnableProgVoltagePin4", "B", &Box::SetEnableProgVoltagePin4}},
      {70, {"SetSelectedHI", "B", &Box::SetSelectedHI}},
      {71, {"GetEnableProgVoltageSupply", "", &Box::GetEnableProgVoltageSupply}},
      {72, {"SetEnableProgVoltageSupply", "B", &Box::SetEnableProgVoltageSupply}},
      {73, {"SetEnableIO", "B", &Box::SetEnableIO}},
      {74, {"GetProgrammableVoltageSupply", "", &Box::GetProgrammableVoltageSupply}},
      {75, {"SetProgrammableVoltageSupply", "B", &Box::SetProgrammableVoltageSupply}},
      {76, {"SetOutputVoltage", "B", &Box::SetOutputVoltage}},
      {77, {"SetProgrammingVoltage", "B", &Box::SetProgrammingVoltage}},
      {78, {"SetInputThresholdVoltage", "B", &Box::SetInputThresholdVoltage}},
      {79, {"SetOutput4Specification", "BBB", &Box::SetOutputSpecification}},
      {80, {"SetOutput3Specification", "BBB", &Box::SetOutputSpecification}},
      {81, {"SetOutput6Specification", "BBB", &Box::SetOutputSpecification}},
      {82, {"SetNewInputSpecification", "BBB", &Box::SetNewInputSpecification}},
      {86, {"SetTimingSpec", "W", &Box::SetTimingSpec}},
      {87, {"SetIOCurrentThresholdSpec", "BB", &Box::SetIOCurrentThresholdSpec}},
      {96, {"SetOutputDataLines", "B", &Box::SetOutputDataLines}},
      // ---- communication specifications (box/commands.cpp)
      {83, {"SetSynchComSpec", "BBB", &Box::SetComSpec}},
      {84, {"SetAsynchComSpec", "BBWW", &Box::SetComSpec}},
      {85, {"SetInputTimingComSpec", "BBBWWWW", &Box::SetComSpec}},
      {88, {"SetEnableResoundMode", "B", &Box::SetEnableResoundMode}},
      {89, {"SetTrilogyComSpec", "BBBBBBWW", &Box::SetComSpec}},
      {100, {"SetDSDComSpec", "WW", &Box::SetComSpec}},
      {101, {"SetDSDComSpecRO", "BWW", &Box::SetComSpec}},
      {102, {"SetDSDComSpecExt", "BBBBBBBBWW", &Box::SetComSpec}},
      {108, {"SetIICComSpec", "BBBB", &Box::SetComSpec}},
      // ---- buffers and bitstreams (box/transfers.cpp)
      {97, {"ClearOutputBuffer", "", &Box::ClearOutputBuffer}},
      {98, {"SetOutputBitStream", "BWWBWS", &Box::SetBitStream}},
      {99, {"SetPin3DataOutputBitStream", "WWS", &Box::SetBitStream}},
      {103, {"SetPin3TimingDataOutputBS", "WWS", &Box::SetBitStream}},
      {104, {"SetPin4DataOutputBitStream", "WWS", &Box::SetBitStream}},
      {105, {"SetPin3DataOutputBitStreamDiv1", "WWS", &Box::SetBitStream}},
      {106, {"SetPin4DataOutputBitStreamDiv1", "WWS", &Box::SetBitStream}},
      {109, {"SetPin4TimingDataOutputBS", "WWS", &Box::SetBitStream}},
      {138, {"AllocateOutputBuffer", "W", &Box::AllocateBuffer}},
      {145, {"ClearInputBuffer", "", &Box::ClearInputBuffer}},
      {147, {"AllocateInputBuffer", "W", &Box::AllocateBuffer}},
      // ---- transfers (box/transfers.cpp)
      {107, {"SetVariableClockNumber", "WW", &Box::SetVariableClockNumber}},
      {131, {"StartDataOutput", "WW", &Box::StartDataOutput}},
      {132, {"StartDataInput", "W", &Box::StartDataInput}},
      {133, {"StopDataInput", "", &Box::StopDataInput}},
      {134, {"StartDataOutputAndInput", "WWW", &Box::StartDataOutputAndInput}},
      {135, {"SetTimeDelay", "W", &Box::SetTimeDelay}},
      {136, {"GetMeasuredTimingInput", "", &Box::GetMeasuredTimingInput}},
      {137, {"GetInputData", "", &Box::GetInputData}},
      {139, {"CompareIOData", "WWWBBB", &Box::CompareIOData}},
      {140, {"GetCompareIOResult", "", &Box::GetCompareIOResult}},
      {148, {"StartDataInputAppend", "W", &Box::StartDataInput}},
      {149, {"StartDataOutputAndInputAppend", "WWW", &Box::StartDataOutputAndInput}},
      // ---- IIC (box/transfers.cpp)
      {141, {"StartIICWrite", "WW", &Box::IicTransfer}},
      {142, {"StartIICRead", "W", &Box::IicTransfer}},
      {143, {"InitIICCommunication", "", &Box::InitIICCommunication}},
      {144, {"GetIICStatus", "", &Box::GetIICStatus}},
      // ---- system and identity (box/commands.cpp)
      {111, {"SetInitialTimeout", "W", &Box::SetInitialTimeout}},
      {160, {"GetSystemID", "", &Box::GetSystemID}},
      {161, {"GetSystemStatus", "", &Box::GetSystemStatus}},
      {162, {"GetSelfTestStatus", "", &Box::GetSelfTestStatus}},
      {164, {"DownLoadProgramPage", "WWK", &Box::DownLoadProgramPage}},
      {192, {"GetFirstLowImp3", "B", &Box::GetFirstLowImp}},
      {193, {"GetFirstLowImp4", "B", &Box::GetFirstLowImp}},
      {194, {"GetTalvoUserID", "", &Box::GetTalvoUserID}},
      {195, {"SetTalvoUserID", "U", &Box::SetTalvoUserID}},
      {197, {"SetWaitUntil", "BBW", &Box::SetWaitUntil}},
      {198, {"GetWaitUntilStatus", "", &Box::GetWaitUntilStatus}},
      // ---- sequences (box/sequences.cpp).  The jump is taken by the
      // sequence it is part of; outside one it is refused.
      {110, {"JumpCommandSequence", "BWWW", &Box::NotInSequence}},
      {128, {"ExecuteCommandSequence", "B", &Box::ExecuteCommandSequence}},
      // ---- link and learning: carried out by the frame handling
      // (box/receiver.cpp), refused inside a sequence.
      {129, {"LearnCommandSequence", "B", &Box::NotInSequence}},
      {130, {"EndCommandSequence", "", &Box::NotInSequence}},
      {165, {"PingBox", "", &Box::NotInSequence}},
      {166, {"SendBaudCommand", "B", &Box::NotInSequence}},
      {167, {"SystemReset", "", &Box::NotInSequence}},
  };
  // Built once, on the first call, and kept from then on. The lambda can use kRows without a
  // capture because kRows is static.
  static const auto table = [] {
    // The braces set every entry to null pointers, and a null name is what marks an opcode without
    // a row. With 256 entries each uint8_t value is a valid index, so the lookup needs no range
    // check.
    std::array<OpInfo, 256> t{};
    for (const Row& row : kRows) t[row.op] = row.info;
    return t;
  }();
  // The pointer leads into the static table, so it stays valid until the program ends and the
  // caller must not free it.
  return table[op].name != nullptr ? &table[op] : nullptr;
}

// Adds up the argument bytes whose number the layout alone decides. "BWWBWS" of opcode 98 gives 1
// + 2 + 2 + 1 + 2 = 8 and sets *block; an empty layout gives 0.
size_t FixedLength(const char* args, bool* block) {
  size_t n = 0;
  *block = false;
  for (const char* p = args; *p != 0; ++p) {
    switch (*p) {
      case 'B': n += 1; break;
      case 'W': n += 2; break;
      case 'K': n += 64; break;
      case 'U': n += 6; break;
      // The data block adds nothing to n, because its size is known only from the frame itself. In
      // a layout 'S' has to come last and directly after a 'W', since FrameLength takes the last
      // two fixed bytes as the bit count.
      case 'S': *block = true; break;
      // A letter without a case counts as no bytes, and Describe prints nothing for it either, so
      // a new letter needs a case in both.
      default: break;
    }
  }
  return n;
}

// Needs at least one byte in f, as the opcode is read without looking at avail. A result of 0
// means either an unknown opcode or too few bytes to tell the length; a caller that must know
// which can ask Info.
size_t Box::FrameLength(const uint8_t* f, size_t avail) {
  const OpInfo* info = Info(f[0]);
  if (info == nullptr) return 0;
  bool block = false;
  const size_t fixed = FixedLength(info->args, &block);
  // The 2 stands for the opcode and one byte after the arguments: opcode 86 with its single word
  // makes a frame of 4 bytes.
  size_t len = 2 + fixed;
  if (block) {
    // The bit count ends at f[fixed], so opcode and fixed part must be there before it can be
    // read: 9 bytes for opcode 98. Layouts without a block get their length from the opcode alone.
    if (avail < 1 + fixed) return 0;
    // Arguments start at f[1], so the last fixed word lies at f[fixed - 1] and f[fixed], high byte
    // first. For "WWS" fixed is 4 and the count is in f[3] and f[4]; 12 bits need 2 bytes, which
    // makes 2 + 4 + 2 = 8. In 32 bits the rounding cannot wrap, and the largest count, 65535,
    // gives 8192 bytes.
    const uint32_t bits = (static_cast<uint32_t>(f[fixed - 1]) << 8) | f[fixed];
    len += (bits + 7) / 8;
  }
  return len;
}

// Gives null for an opcode without a row, so the result must be tested before it is printed. The
// names are string literals and are not to be freed.
const char* Box::OpcodeName(uint8_t opcode) {
  const OpInfo* i = Info(opcode);
  return i != nullptr ? i->name : nullptr;
}

}  // namespace talvo_box
