// The emulated box's commands on the interface of the selected socket:
// measurements, the electrical setup, the communication specifications,
// and the system and identity commands.  box/opcodes.cpp lists them.
#include <algorithm>
#include <cstring>
#include <utility>

#include "box/instrument.h"
#include "box/ops.h"

namespace talvo_box {

// Answers the measurement, setup, specification and identity commands. Each handler takes its
// arguments from c.a, works on the selected socket c.h or on box-wide members, and builds its
// answer in c.r, which stays at Result's initial 'A' unless data or a refusal is put in. Measured
// values are not stored: they are worked out on request from the fields the setters wrote. They
// all rest on the line level, which is 1 only while I/O is on, the first byte of the pin's output
// specification is nonzero and the pin's bit in output_lines is set.
int Box::LineLevel(const HiState& h, int pin) const {
  return (h.io_off == 0 && h.out_spec[pin][0] != 0 && ((h.output_lines >> pin) & 1) != 0) ? 1 : 0;
}

// ---------------------------------------------------------------- measurements

void Box::GetMeasuredIOVoltageValue(Call& c) {
  for (int pin = 0; pin < 3; ++pin) c.r.Byte(LineLevel(c.h, pin) ? c.h.output_voltage : 0);
}

void Box::GetMeasuredIOCurrentValue(Call& c) {
  uint32_t ua = 0;
  if (c.h.prog_supply_off == 0) {
    ua = c.h.programmable_supply * 5u;
    for (int pin = 0; pin < 3; ++pin) ua += LineLevel(c.h, pin) ? (c.h.output_voltage / 5u) * 10u : 0u;
  }
  c.r.Word16(std::min<uint32_t>(Measured(c.t, static_cast<int>(Quantity::kSupplyCurrent), ua), 65535));
}

void Box::GetInputDataLines(Call& c) {
  uint8_t v = 0;
  for (int pin = 0; pin < 3; ++pin)
    if (LineLevel(c.h, pin) && c.h.output_voltage > c.h.input_threshold) v = static_cast<uint8_t>(v | (1u << pin));
  c.r.Byte(static_cast<uint8_t>(Measured(c.t, static_cast<int>(Quantity::kInputLines), v)));
}

void Box::GetLogicIOCurrentData(Call& c) {
  uint8_t v = 0;
  for (int pin = 0; pin < 3; ++pin)
    if (LineLevel(c.h, pin) && c.h.output_voltage / 5u > c.h.current_threshold[0])
      v = static_cast<uint8_t>(v | (1u << pin));
  c.r.Byte(static_cast<uint8_t>(Measured(c.t, static_cast<int>(Quantity::kLogicCurrent), v)));
}

void Box::GetMeasuredPin6CurrentValue(Call& c) {
  const uint32_t v = LineLevel(c.h, 2) ? c.h.output_voltage / 5u : 0u;
  c.r.Byte(static_cast<uint8_t>(std::min<uint32_t>(Measured(c.t, static_cast<int>(Quantity::kPin6Current), v), 255)));
}

// ---------------------------------------------------------------- interface state

void Box::SetHIInterfaceToDefault(Call& c) {
  for (int i = 0; i < 2; ++i) {
    SetSupply(i, false, c.t);
    hi_[i] = HiState{};
  }
  timeouts_disabled_ = false;
}

void Box::SetHItoHighImp(Call& c) { c.h.io_off = 1; }
void Box::DisableAllTimeouts(Call& c) { timeouts_disabled_ = c.a[0] != 0; }
void Box::SetVsupplyTimeout(Call& c) { c.h.vsupply_timeout_s = c.a[0]; }
void Box::SetEnable50mAbat(Call& c) { c.h.enable_50ma_bat = c.a[0] != 0; }
void Box::SetEnableProgVoltagePin4(Call& c) { c.h.prog_voltage_pin4 = c.a[0] != 0; }

void Box::SetSelectedHI(Call& c) {
  // A refusal leaves the old selection in place. After a change c.h still refers to the socket
  // chosen before, so the new one counts from the next command on.
  if (c.a[0] > 1) return c.r.Refuse(kErrRange);
  selected_ = c.a[0];
}

void Box::GetEnableProgVoltageSupply(Call& c) { c.r.Byte(c.h.prog_supply_off); }

void Box::SetEnableProgVoltageSupply(Call& c) { SetSupply(selected_, c.a[0] == 0, c.t); }

void Box::SetEnableIO(Call& c) { c.h.io_off = c.a[0] != 0 ? 1 : 0; }
void Box::GetProgrammableVoltageSupply(Call& c) { c.r.Byte(c.h.programmable_supply); }
void Box::SetProgrammableVoltageSupply(Call& c) { c.h.programmable_supply = c.a[0]; }
void Box::SetOutputVoltage(Call& c) { c.h.output_voltage = c.a[0]; }
void Box::SetProgrammingVoltage(Call& c) { c.h.programming_voltage = c.a[0]; }
void Box::SetInputThresholdVoltage(Call& c) { c.h.input_threshold = c.a[0]; }

void Box::SetOutputSpecification(Call& c) {
  // The opcodes do not follow the pin index: 80 sets index 0, 79 index 1 and 81 index 2.
  const int pin = c.op == 80 ? 0 : c.op == 79 ? 1 : 2;
  std::memcpy(c.h.out_spec[pin], c.a, 3);
}

void Box::SetNewInputSpecification(Call& c) { std::memcpy(c.h.input_spec, c.a, 3); }

void Box::SetTimingSpec(Call& c) {
  // Zero is refused before anything is stored, so the previous timing stays. The bytes 0x01 0xF4
  // store 500.
  if (Word(c.a) == 0) return c.r.Refuse(kErrRange);
  c.h.timing_spec_us = Word(c.a);
}

void Box::SetIOCurrentThresholdSpec(Call& c) { std::memcpy(c.h.current_threshold, c.a, 2); }
void Box::SetOutputDataLines(Call& c) { c.h.output_lines = c.a[0]; }

// ---------------------------------------------------------------- communication specifications

void Box::SetComSpec(Call& c) {
  bool block = false;
  // The row's layout gives the number of bytes to keep, so one handler serves all these
  // specifications: "BBWW" of opcode 84 keeps 6.
  const size_t n = FixedLength(Info(c.op)->args, &block);
  specs_[c.op].assign(c.a, c.a + n);
  active_spec_ = c.op;
  if (c.op == 85) c.r.duration_us += 20000;  // the input timing is calibrated
}

void Box::SetEnableResoundMode(Call& c) {
  // The byte is stored beside the other specifications, but active_spec_ is not changed, so the
  // last one set by SetComSpec stays active.
  specs_[c.op].assign(c.a, c.a + 1);
  resound_on_ = c.a[0] == 0;  // inverted on the wire
}

// ---------------------------------------------------------------- system and identity

void Box::SetInitialTimeout(Call& c) { initial_timeout_ = Word(c.a); }

void Box::GetSystemID(Call& c) {
  // Text cuts or pads with zeros to the given length, so the answer has 20 + 4 + 4 + 5 = 33 data
  // bytes whatever the options hold.
  c.r.Text(opt_.system_id[0], 20);
  c.r.Text(opt_.system_id[1], 4);
  c.r.Text(opt_.system_id[2], 4);
  c.r.Text(opt_.system_id[3], 5);
  c.r.duration_us += 2000;
}

void Box::GetSystemStatus(Call& c) {
  const bool fault =
      opt_.system_fault || supply_timed_out_ || (opt_.self_test[0] | opt_.self_test[1] | opt_.self_test[2]) != 0;
  // A supply timeout is reported once, so the flag is cleared only after fault has been worked out
  // from it. Faults that come from the options are reported again on each request.
  supply_timed_out_ = false;
  c.r.Byte(fault ? 1 : 0);
}

void Box::GetSelfTestStatus(Call& c) {
  for (uint8_t v : opt_.self_test) c.r.Byte(v);
}

void Box::DownLoadProgramPage(Call& c) {
  const uint16_t page = Word(c.a);
  if (page > 1023) return c.r.Refuse(kErrRange);
  // The range leaves out the page number in the first two bytes; its end, 68, is the whole "WWK"
  // layout, 2 + 2 + 64.
  pages_[page].assign(c.a + 2, c.a + 68);  // the tag word, then the 64 bytes
  c.r.duration_us += 8000;
}

void Box::GetFirstLowImp(Call& c) {
  const uint64_t timeout = static_cast<uint64_t>(c.a[0]) * 1000u;
  const uint64_t startup = opt_.hi_startup_us + (c.op == 193 ? 1000u : 0u);
  // 255 stands for no result within the timeout, and the command then takes the full timeout. It
  // is also the answer when the supply or the I/O is off.
  uint8_t v = 255;
  uint64_t dur = timeout;
  if (c.h.prog_supply_off == 0 && c.h.io_off == 0) {
    const uint64_t since = c.t > c.h.powered_at_us ? c.t - c.h.powered_at_us : 0;
    const uint64_t left = startup > since ? startup - since : 0;
    // The answer counts steps of 100 us, rounded up: 10345 us left gives 104. Since 255 is
    // reserved, more than 25400 us left is answered with 255 even if the timeout is longer.
    if (left <= timeout && (left + 99) / 100 < 255) {
      v = static_cast<uint8_t>((left + 99) / 100);
      dur = left;
    }
  }
  c.r.duration_us += dur;
  c.r.Byte(v);
}

void Box::GetTalvoUserID(Call& c) {
  for (uint8_t v : user_id_) c.r.Byte(v);
}

void Box::SetTalvoUserID(Call& c) {
  std::memcpy(user_id_, c.a, 6);
  c.r.duration_us += 5000;  // written to non-volatile memory
}

void Box::SetWaitUntil(Call& c) {
  // Both arguments are checked before anything is stored, so a refusal keeps a condition armed
  // earlier.
  if (c.a[0] > 2 || c.a[1] > 1) return c.r.Refuse(kErrRange);
  wait_line_ = c.a[0];
  wait_level_ = c.a[1];
  wait_armed_ = true;
  const int level = LineLevel(c.h, wait_line_) && c.h.output_voltage > c.h.input_threshold;
  // Only inside a sequence does an unmet condition cost time, and then the whole wait, given in
  // milliseconds: a word of 500 adds 500000 us. Elsewhere the command just arms the condition for
  // GetWaitUntilStatus.
  if (c.ctx.in_sequence && level != wait_level_) c.r.duration_us += static_cast<uint64_t>(Word(c.a + 2)) * 1000u;
}

void Box::GetWaitUntilStatus(Call& c) {
  const int level = LineLevel(c.h, wait_line_) && c.h.output_voltage > c.h.input_threshold;
  c.r.Byte(wait_armed_ && level == wait_level_ ? 1 : 0);
}

}  // namespace talvo_box
