// Every device export of the driver as one table entry, called with output
// arguments that sit between guard bytes, so that a run can tell whether an
// export wrote beyond an argument's documented size.  The fault sweeps and
// the reply fuzzer both drive the driver through this table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/driver.h"

namespace tlv::sweep {

enum class Family : uint8_t { System, Supply, ComSpec, Bitstream, Transfer, Sequence };
constexpr int kFamilies = 6;
inline const char* FamilyName(Family f) {
  static const char* const names[] = {"System", "Supply", "ComSpec", "Bitstream", "Transfer", "Sequence"};
  return names[static_cast<int>(f)];
}

constexpr std::size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA7;
constexpr uint8_t kFillByte = 0xEE;

// N writable bytes with kGuard guard bytes on either side.
template <std::size_t N>
struct Guarded {
  uint8_t pre[kGuard];
  alignas(8) uint8_t buf[N];
  uint8_t post[kGuard];

  void Reset() {
    std::memset(pre, kGuardByte, kGuard);
    std::memset(buf, kFillByte, N);
    std::memset(post, kGuardByte, kGuard);
  }
  bool Intact() const {
    for (std::size_t i = 0; i < kGuard; ++i)
      if (pre[i] != kGuardByte || post[i] != kGuardByte) return false;
    return true;
  }
  unsigned char* u() { return buf; }
  char* c() { return reinterpret_cast<char*>(buf); }
  int* i() { return reinterpret_cast<int*>(buf); }
  unsigned short* w() { return reinterpret_cast<unsigned short*>(buf); }
  BitstreamRecord* rec() { return reinterpret_cast<BitstreamRecord*>(buf); }
};

// The output arguments of every export, at their documented sizes.
struct Outs {
  Guarded<4> status, enabled, compare, wait_status;  // one int each
  Guarded<3> self_test, voltage;
  Guarded<2> current, timing;
  Guarded<1> lines, logic, pin6, prog, iic_w, iic_r, iic_s, low3, low4;
  Guarded<21> s1;
  Guarded<5> s2, s3, driver_version;
  Guarded<6> s4;
  Guarded<7> user_id;
  Guarded<sizeof(BitstreamRecord)> in_rec;
  Guarded<400> in_data;

  Outs() { Reset(); }
  template <typename F>
  void Each(F&& f) {
    f(status), f(enabled), f(compare), f(wait_status), f(self_test), f(voltage), f(current), f(timing);
    f(lines), f(logic), f(pin6), f(prog), f(iic_w), f(iic_r), f(iic_s), f(low3), f(low4);
    f(s1), f(s2), f(s3), f(driver_version), f(s4), f(user_id), f(in_rec), f(in_data);
  }
  void Reset() {
    Each([](auto& g) { g.Reset(); });
    BitstreamRecord r{0x11, 0x2222, 0x3333, 0x44, 0x5555, in_data.u()};
    std::memcpy(in_rec.buf, &r, sizeof r);
  }
  bool Intact() {
    bool ok = true;
    Each([&ok](auto& g) { ok = ok && g.Intact(); });
    return ok;
  }
};

// The inputs of the sending exports.  Blocks live on the heap at their
// exact size, so that a sanitizer sees any read beyond them.
struct Ins {
  uint32_t a[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The transfers: whole buffers (0), a clock count, input bits, a wait-until line.
  uint32_t x[8] = {0, 0, 10, 0, 12, 0, 0, 1};
  uint32_t out_buffer = 1024, in_buffer = 400;  // bytes
  std::vector<uint8_t> page = std::vector<uint8_t>(64, 0x5A);
  std::vector<char> user_id = {'A', 'B', 'C', 0};
  std::vector<uint8_t> small_block = {0xAB, 0xC0};  // 12 bits
  std::vector<uint8_t> big_block = std::vector<uint8_t>(500, 0x3C);  // 4000 bits: a frame beyond 499 bytes
  BitstreamRecord small{1, 0x0203, 0x0405, 6, 12, nullptr};
  BitstreamRecord big{2, 0x0102, 0x0304, 5, 4000, nullptr};

  Ins() { Fix(); }
  // Points the records at their blocks (after a change of the block sizes).
  void Fix() {
    small.Data = small_block.empty() ? nullptr : small_block.data();
    big.Data = big_block.empty() ? nullptr : big_block.data();
  }
  int v(int k) const { return static_cast<int>(a[k]); }
  int t(int k) const { return static_cast<int>(x[k]); }
};

struct Export {
  const char* name;
  Family family;
  int (*call)(Driver& d, Outs& o, Ins& in);
};

// clang-format off
inline const Export kExports[] = {
  // System, identity and firmware
  {"SetSelectedHI", Family::System, [](Driver& d, Outs&, Ins& in) { return d.SetSelectedHI(in.v(0)); }},
  {"GetSystemStatus", Family::System, [](Driver& d, Outs& o, Ins&) { return d.GetSystemStatus(o.status.i()); }},
  {"GetSelfTestStatus", Family::System, [](Driver& d, Outs& o, Ins&) { return d.GetSelfTestStatus(o.self_test.u()); }},
  {"DownLoadProgramPage", Family::System, [](Driver& d, Outs&, Ins& in) { return d.DownLoadProgramPage(in.v(0), in.v(1), in.page.data()); }},
  {"SetHIInterfaceToDefault", Family::System, [](Driver& d, Outs&, Ins&) { return d.SetHIInterfaceToDefault(); }},
  {"SetHItoHighImp", Family::System, [](Driver& d, Outs&, Ins&) { return d.SetHItoHighImp(); }},
  {"SystemReset", Family::System, [](Driver& d, Outs&, Ins&) { return d.SystemReset(); }},
  {"GetSystemID", Family::System, [](Driver& d, Outs& o, Ins&) { return d.GetSystemID(o.s1.c(), o.s2.c(), o.s3.c(), o.s4.c(), o.driver_version.c()); }},
  {"GetTalvoUserID", Family::System, [](Driver& d, Outs& o, Ins&) { return d.GetTalvoUserID(o.user_id.c()); }},
  {"SetTalvoUserID", Family::System, [](Driver& d, Outs&, Ins& in) { return d.SetTalvoUserID(in.user_id.data()); }},
  {"SetInitialTimeout", Family::System, [](Driver& d, Outs&, Ins& in) { return d.SetInitialTimeout(in.v(2)); }},
  // Supply, voltage and line configuration
  {"GetMeasuredIOVoltageValue", Family::Supply, [](Driver& d, Outs& o, Ins&) { return d.GetMeasuredIOVoltageValue(o.voltage.u()); }},
  {"GetMeasuredIOCurrentValue", Family::Supply, [](Driver& d, Outs& o, Ins&) { return d.GetMeasuredIOCurrentValue(o.current.u()); }},
  {"GetInputDataLines", Family::Supply, [](Driver& d, Outs& o, Ins&) { return d.GetInputDataLines(o.lines.u()); }},
  {"GetLogicIOCurrentData", Family::Supply, [](Driver& d, Outs& o, Ins&) { return d.GetLogicIOCurrentData(o.logic.u()); }},
  {"GetMeasuredPin6CurrentValue", Family::Supply, [](Driver& d, Outs& o, Ins&) { return d.GetMeasuredPin6CurrentValue(o.pin6.u()); }},
  {"DisableAllTimeouts", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.DisableAllTimeouts(in.v(0)); }},
  {"SetVsupplyTimeout", Family::Supply, [](Driver& d, Outs&, Ins&) { return d.SetVsupplyTimeout(0); }},
  {"SetEnable50mAbat", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetEnable50mAbat(in.v(0)); }},
  {"SetEnableProgVoltagePin4", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetEnableProgVoltagePin4(in.v(0)); }},
  {"SetEnableProgVoltageSupply", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetEnableProgVoltageSupply(in.v(0)); }},
  {"GetEnableProgVoltageSupply", Family::Supply, [](Driver& d, Outs& o, Ins&) { return d.GetEnableProgVoltageSupply(o.enabled.i()); }},
  {"SetEnableIO", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetEnableIO(in.v(0)); }},
  {"SetProgrammableVoltageSupply", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetProgrammableVoltageSupply(in.v(3)); }},
  {"GetProgrammableVoltageSupply", Family::Supply, [](Driver& d, Outs& o, Ins&) { return d.GetProgrammableVoltageSupply(o.prog.u()); }},
  {"SetOutputVoltage", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetOutputVoltage(in.v(4)); }},
  {"SetProgrammingVoltage", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetProgrammingVoltage(in.v(5)); }},
  {"SetInputThresholdVoltage", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetInputThresholdVoltage(in.v(6)); }},
  {"SetOutput4Specification", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetOutput4Specification(in.v(0), in.v(1), in.v(2)); }},
  {"SetOutput3Specification", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetOutput3Specification(in.v(0), in.v(1), in.v(2)); }},
  {"SetOutput6Specification", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetOutput6Specification(in.v(0), in.v(1), in.v(2)); }},
  {"SetNewInputSpecification", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetNewInputSpecification(in.v(0), in.v(1), in.v(2)); }},
  {"SetTimingSpec", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetTimingSpec(in.v(7)); }},
  {"SetIOCurrentThresholdSpec", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetIOCurrentThresholdSpec(in.v(0), in.v(1)); }},
  {"SetOutputDataLines", Family::Supply, [](Driver& d, Outs&, Ins& in) { return d.SetOutputDataLines(in.v(2)); }},
  // Communication specifications and IIC
  {"SetSynchComSpec", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetSynchComSpec(in.v(0), in.v(1), in.v(2)); }},
  {"SetAsynchComSpec", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetAsynchComSpec(in.v(0), in.v(1), in.v(2), in.v(3)); }},
  {"SetInputTimingComSpec", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetInputTimingComSpec(in.v(0), in.v(1), in.v(2), in.v(3), in.v(4), in.v(5), in.v(6)); }},
  {"SetEnableResoundMode", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetEnableResoundMode(in.v(0)); }},
  {"SetTrilogyComSpec", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetTrilogyComSpec(in.v(0), in.v(1), in.v(2), in.v(3), in.v(4), in.v(5), in.v(6), in.v(7)); }},
  {"SetDSDComSpec", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetDSDComSpec(in.v(0), in.v(1)); }},
  {"SetDSDComSpecRO", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetDSDComSpecRO(in.v(0), in.v(1), in.v(2)); }},
  {"SetDSDComSpecExt", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetDSDComSpecExt(in.v(0), in.v(1), in.v(2), in.v(3), in.v(4), in.v(5), in.v(6), in.v(7), in.v(8), in.v(9)); }},
  {"SetIICComSpec", Family::ComSpec, [](Driver& d, Outs&, Ins& in) { return d.SetIICComSpec(in.v(0), in.v(1), in.v(2), in.v(3)); }},
  {"InitIICCommunication", Family::ComSpec, [](Driver& d, Outs&, Ins&) { return d.InitIICCommunication(); }},
  {"StartIICWrite", Family::ComSpec, [](Driver& d, Outs& o, Ins& in) { return d.StartIICWrite(in.v(0), in.v(1), o.iic_w.u()); }},
  {"StartIICRead", Family::ComSpec, [](Driver& d, Outs& o, Ins& in) { return d.StartIICRead(in.v(0), o.iic_r.u()); }},
  {"GetIICStatus", Family::ComSpec, [](Driver& d, Outs& o, Ins&) { return d.GetIICStatus(o.iic_s.u()); }},
  // Bitstreams and transfer buffers
  {"AllocateOutputBuffer", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.AllocateOutputBuffer(static_cast<int>(in.out_buffer)); }},
  {"ClearOutputBuffer", Family::Bitstream, [](Driver& d, Outs&, Ins&) { return d.ClearOutputBuffer(); }},
  {"SetOutputBitStream", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.SetOutputBitStream(&in.small); }},
  {"SetPin3DataOutputBitStream", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.SetPin3DataOutputBitStream(&in.small); }},
  {"SetPin3TimingDataOutputBS", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.SetPin3TimingDataOutputBS(&in.small); }},
  {"SetPin4DataOutputBitStream", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.SetPin4DataOutputBitStream(&in.small); }},
  {"SetPin3DataOutputBitStreamDiv1", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.SetPin3DataOutputBitStreamDiv1(&in.small); }},
  {"SetPin4DataOutputBitStreamDiv1", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.SetPin4DataOutputBitStreamDiv1(&in.small); }},
  {"SetPin4TimingDataOutputBS", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.SetPin4TimingDataOutputBS(&in.small); }},
  {"SetOutputBitStream(big)", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.SetOutputBitStream(&in.big); }},
  {"AllocateInputBuffer", Family::Bitstream, [](Driver& d, Outs&, Ins& in) { return d.AllocateInputBuffer(static_cast<int>(in.in_buffer)); }},
  {"ClearInputBuffer", Family::Bitstream, [](Driver& d, Outs&, Ins&) { return d.ClearInputBuffer(); }},
  // Data transfer, timing and comparison
  {"SetTimeDelay", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.SetTimeDelay(in.t(0)); }},
  {"SetVariableClockNumber", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.SetVariableClockNumber(in.t(2), in.t(3)); }},
  {"StartDataOutput", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.StartDataOutput(in.t(0), in.t(1)); }},
  {"StartDataInput", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.StartDataInput(in.t(4)); }},
  {"StartDataInputAppend", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.StartDataInputAppend(in.t(4)); }},
  {"StopDataInput", Family::Transfer, [](Driver& d, Outs&, Ins&) { return d.StopDataInput(); }},
  {"StartDataOutputAndInput", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.StartDataOutputAndInput(in.t(0), in.t(1), in.t(5)); }},
  {"StartDataOutputAndInputAppend", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.StartDataOutputAndInputAppend(in.t(0), in.t(1), in.t(5)); }},
  {"GetMeasuredTimingInput", Family::Transfer, [](Driver& d, Outs& o, Ins&) { return d.GetMeasuredTimingInput(o.timing.w()); }},
  {"GetInputData", Family::Transfer, [](Driver& d, Outs& o, Ins&) { return d.GetInputData(o.in_rec.rec()); }},
  {"CompareIOData", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.CompareIOData(in.t(0), in.t(1), in.t(5), in.t(6), in.t(6), in.t(6)); }},
  {"GetCompareIOResult", Family::Transfer, [](Driver& d, Outs& o, Ins&) { return d.GetCompareIOResult(o.compare.i()); }},
  {"GetFirstLowImp3", Family::Transfer, [](Driver& d, Outs& o, Ins& in) { return d.GetFirstLowImp3(in.t(7), o.low3.u()); }},
  {"GetFirstLowImp4", Family::Transfer, [](Driver& d, Outs& o, Ins& in) { return d.GetFirstLowImp4(in.t(7), o.low4.u()); }},
  {"SetWaitUntil", Family::Transfer, [](Driver& d, Outs&, Ins& in) { return d.SetWaitUntil(in.t(0), in.t(7), in.t(2)); }},
  {"GetWaitUntilStatus", Family::Transfer, [](Driver& d, Outs& o, Ins&) { return d.GetWaitUntilStatus(o.wait_status.i()); }},
  // Command sequences
  {"LearnCommandSequence", Family::Sequence, [](Driver& d, Outs&, Ins& in) { return d.LearnCommandSequence(in.v(0)); }},
  {"SetOutputVoltage(learned)", Family::Sequence, [](Driver& d, Outs&, Ins& in) { return d.SetOutputVoltage(in.v(4)); }},
  {"EndCommandSequence", Family::Sequence, [](Driver& d, Outs&, Ins&) { return d.EndCommandSequence(); }},
  {"ExecuteCommandSequence", Family::Sequence, [](Driver& d, Outs&, Ins& in) { return d.ExecuteCommandSequence(in.v(0)); }},
  {"JumpCommandSequence", Family::Sequence, [](Driver& d, Outs&, Ins& in) { return d.JumpCommandSequence(in.v(0), in.v(1), in.v(2), in.v(3)); }},
};
// clang-format on
constexpr int kExportCount = static_cast<int>(sizeof kExports / sizeof kExports[0]);

}  // namespace tlv::sweep
