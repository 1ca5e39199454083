// The emulated box's data path: the output and input buffers, the
// bitstreams, the transfers with the instrument of the selected socket,
// and IIC.  box/opcodes.cpp lists the commands.
#include <algorithm>
#include <vector>

#include "box/instrument.h"
#include "box/ops.h"

namespace talvo_box {

// Asks the instrument of the selected socket about a transfer, with the
// socket, the bit time, the communication set-up and the output buffer
// filled in; with its IO lines off it hears nothing and does not answer.
// The answer's bits are in answer_.
TransferAnswer Box::AskInstrument(const HiState& h, TransferEvent e) {
  TransferAnswer a;
  answer_.Clear();
  a.bits = &answer_;
  if (h.io_off != 0) return a;
  e.socket = selected_;
  e.bit_us = h.timing_spec_us;
  e.com_spec = active_spec_;
  e.out = &out_buf_;
  inst_->Transfer(e, &a);
  return a;
}

// One data transfer with the instrument of the selected socket: out_bits
// of the output buffer from out_offset go to it, then in_bits of its answer
// are read into the input buffer.  With its IO lines off the instrument
// hears nothing and the line stays idle.
void Box::HiTransfer(uint64_t t, uint32_t out_offset, uint32_t out_bits, uint32_t in_bits, uint32_t answer_timeout_us,
                     bool append, bool output, bool input, Result& r) {
  HiState& h = hi();
  const uint64_t bit = h.timing_spec_us;
  uint64_t dur = static_cast<uint64_t>(time_delay_) * 100u;
  TransferEvent e;
  e.t_us = t + r.duration_us + dur;
  e.output = output;
  e.out_offset = out_offset;
  e.out_bits = output ? out_bits : 0;
  e.input = input;
  e.in_bits = input ? in_bits : 0;
  e.timeout_us = answer_timeout_us;
  const TransferAnswer a = AskInstrument(h, e);
  if (output) dur += out_bits * bit;
  if (input) {
    if (!append) in_buf_.Clear();
    const bool answered = a.answered && (answer_timeout_us == 0 || a.delay_us <= answer_timeout_us);
    if (answered) {
      measured_timing_ = a.delay_us;
      dur += a.delay_us + in_bits * bit;
      uint32_t stored = 0;
      for (uint32_t i = 0; i < in_bits; ++i) {
        const int v = i < answer_.bits ? answer_.Bit(i) : 1;  // an idle line reads high
        if (in_buf_.bits < in_buf_.CapacityBits()) {
          in_buf_.AppendBit(v);
          ++stored;
        }
      }
      if (stored < in_bits) r.Refuse(kErrBufferSize);
    } else {
      measured_timing_ = 65535;
      dur += answer_timeout_us;
    }
  }
  r.duration_us += dur;
}

// ---------------------------------------------------------------- buffers and bitstreams

void Box::ClearOutputBuffer(Call&) { out_buf_.Clear(); }
void Box::ClearInputBuffer(Call&) { in_buf_.Clear(); }

void Box::AllocateBuffer(Call& c) {
  const uint16_t n = Word(c.a);
  const uint32_t max = c.op == 138 ? kOutMaxBytes : kInMaxBytes;
  if (n == 0 || n > max) return c.r.Refuse(kErrRange);
  (c.op == 138 ? out_buf_ : in_buf_).Allocate(n);
}

void Box::SetBitStream(Call& c) {
  const size_t hdr = c.op == 98 ? 8 : 4;
  const uint16_t bits = Word(c.a + hdr - 2);
  if (static_cast<uint32_t>(bits) > out_buf_.CapacityBits() - out_buf_.bits) return c.r.Refuse(kErrBufferSize);
  out_buf_.Append(c.a + hdr, bits);
  c.r.duration_us += 2000 + 8u * ((bits + 7u) / 8u);
  // Which pin's bitstream it is, by the command: 98 the data line; 99, 103
  // and 105 pin 3; 104, 106 and 109 pin 4.
  BitstreamEvent e;
  e.socket = selected_;
  e.t_us = c.t;
  e.op = c.op;
  e.pin = c.op == 98 ? BitstreamPin::kData
                     : (c.op == 104 || c.op == 106 || c.op == 109 ? BitstreamPin::kPin4 : BitstreamPin::kPin3);
  e.timing = c.op == 103 || c.op == 109;
  e.div1 = c.op == 105 || c.op == 106;
  if (c.op == 98) {
    e.header[0] = c.a[0];
    e.header[1] = Word(c.a + 1);
    e.header[2] = Word(c.a + 3);
    e.header[3] = c.a[5];
    e.header_n = 4;
  } else {
    e.header[0] = Word(c.a);
    e.header_n = 1;
  }
  e.data = c.a + hdr;
  e.bits = bits;
  inst_->Bitstream(e);
}

// ---------------------------------------------------------------- transfers

void Box::SetVariableClockNumber(Call& c) {
  const uint64_t period = Word(c.a + 2) != 0 ? Word(c.a + 2) : c.h.timing_spec_us;
  c.r.duration_us += Word(c.a) * period;
}

void Box::StartDataOutput(Call& c) {
  if (input_running_) return c.r.Refuse(kErrNotNow);
  const uint32_t offset = Word(c.a + 2);
  const uint32_t count = Word(c.a) != 0 ? Word(c.a) : (out_buf_.bits > offset ? out_buf_.bits - offset : 0);
  if (offset + count > out_buf_.bits) return c.r.Refuse(kErrRange);
  HiTransfer(c.t, offset, count, 0, 0, false, true, false, c.r);
}

void Box::StartDataInput(Call& c) {
  if (input_running_) return c.r.Refuse(kErrNotNow);
  const uint32_t bits = Word(c.a);
  if (bits == 0) {  // runs until StopDataInput
    input_running_ = true;
    input_append_ = c.op == 148;
    c.r.duration_us += static_cast<uint64_t>(time_delay_) * 100u;
    input_started_us_ = c.t + c.r.duration_us;
    return;
  }
  HiTransfer(c.t, 0, 0, bits, 0, c.op == 148, false, true, c.r);
}

void Box::StopDataInput(Call& c) {
  if (!input_running_) return;
  input_running_ = false;
  const uint64_t elapsed = c.t > input_started_us_ ? c.t - input_started_us_ : 0;
  const uint32_t room = in_buf_.CapacityBits() - (input_append_ ? in_buf_.bits : 0);
  // The instrument's answer began after its delay: the input holds the
  // bits from then until the stop.
  HiState& h = c.h;
  TransferEvent e;
  e.t_us = input_started_us_;
  e.input = true;
  e.in_bits = static_cast<uint32_t>(std::min<uint64_t>(elapsed / h.timing_spec_us, room));
  const TransferAnswer a = AskInstrument(h, e);
  if (!input_append_) in_buf_.Clear();
  if (!a.answered) {
    measured_timing_ = 65535;
    return;
  }
  measured_timing_ = a.delay_us;
  const uint64_t bits = elapsed > a.delay_us ? (elapsed - a.delay_us) / h.timing_spec_us : 0;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bits, room));
  for (uint32_t i = 0; i < n; ++i) in_buf_.AppendBit(i < answer_.bits ? answer_.Bit(i) : 1);
}

void Box::StartDataOutputAndInput(Call& c) {
  if (input_running_) return c.r.Refuse(kErrNotNow);
  const uint32_t out_bits = Word(c.a) != 0 ? Word(c.a) : out_buf_.bits;
  if (out_bits > out_buf_.bits) return c.r.Refuse(kErrRange);
  const uint32_t in_bits = Word(c.a + 2) != 0 ? Word(c.a + 2) : out_bits;
  HiTransfer(c.t, 0, out_bits, in_bits, Word(c.a + 4), c.op == 149, true, true, c.r);
}

void Box::SetTimeDelay(Call& c) { time_delay_ = Word(c.a); }
void Box::GetMeasuredTimingInput(Call& c) { c.r.Word16(std::max<uint32_t>(measured_timing_, 60)); }

void Box::GetInputData(Call& c) {
  const uint32_t bits = std::min<uint32_t>(in_buf_.bits, 3200);
  c.r.Word16(bits);
  const uint32_t nbytes = (bits + 7) / 8;
  for (uint32_t i = 0; i < nbytes; ++i) {
    uint8_t v = in_buf_.bytes[i];
    // Clears the unused low bits of the last byte: with 12 bits the mask is 0x0FF0, whose low byte
    // 0xF0 keeps the upper four.
    if (i + 1 == nbytes && bits % 8 != 0) v = static_cast<uint8_t>(v & (0xFF00u >> (bits % 8)));
    c.r.Byte(v);
  }
}

void Box::CompareIOData(Call& c) {
  const uint8_t* a = c.a;
  const uint32_t out_off = Word(a), in_off = Word(a + 2);
  if (out_off > out_buf_.bits || in_off > in_buf_.bits) return c.r.Refuse(kErrRange);
  uint32_t count = Word(a + 4);
  // The longer remainder is used, so a length difference counts as errors: 80 bits against 72
  // gives at least 8.
  if (count == 0) count = std::max(out_buf_.bits - out_off, in_buf_.bits - in_off);
  const int invert = a[6] != 0 ? 1 : 0;
  uint32_t errors = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (out_off + i >= out_buf_.bits || in_off + i >= in_buf_.bits) {
      ++errors;  // a bit missing on either side
      continue;
    }
    if ((out_buf_.Bit(out_off + i) ^ invert) != in_buf_.Bit(in_off + i)) ++errors;
  }
  compare_errors_ = errors;
  // a[7] is the number of wrong bits tolerated; jump conditions 1 and 2 in RunSequence test this
  // result.
  compare_result_ = errors <= a[7] ? 1 : 0;
}

void Box::GetCompareIOResult(Call& c) { c.r.Byte(static_cast<uint8_t>(compare_result_)); }

// ---------------------------------------------------------------- IIC

void Box::InitIICCommunication(Call&) {
  iic_ready_ = true;
  iic_status_ = 0;
}

void Box::GetIICStatus(Call& c) { c.r.Byte(iic_status_); }

// One IIC transaction with the instrument.  The memory address goes as one
// byte, or two when the IIC spec's second byte says 2 (0: two only for an
// address above 255).
void Box::IicTransfer(Call& c) {
  HiState& h = c.h;
  const bool write = c.op == 141;
  const uint32_t count = write ? Word(c.a + 2) : Word(c.a);
  const uint32_t addr = write ? Word(c.a) : 0;
  const std::vector<uint8_t>& spec = ComSpec(108);
  const uint8_t device = spec.empty() ? opt_.hi_iic_address : spec[0];
  const uint8_t width = spec.size() > 1 ? spec[1] : 0;
  const uint32_t nab = width == 1 ? 1u : width == 2 ? 2u : (addr > 0xFF ? 2u : 1u);
  const uint64_t bus_us = 1000 + 100u * count;
  uint8_t status = 0;
  IicAnswer a;
  IicEvent e;
  e.socket = selected_;
  e.t_us = c.t + c.r.duration_us;
  e.device = device;
  const bool room = write ? count * 8 <= out_buf_.bits : count * 8 <= in_buf_.CapacityBits();
  e.stop_us = e.t_us + bus_us;
  e.read = !write;
  if (write) {
    uint8_t* p = iic_.data();
    if (nab == 2) *p++ = static_cast<uint8_t>(addr >> 8);
    *p++ = static_cast<uint8_t>(addr);
    if (room)
      std::copy(out_buf_.bytes.begin(), out_buf_.bytes.begin() + count, p);
    else
      std::fill(p, p + count, uint8_t{0});
    e.write = iic_.data();
    e.write_n = nab + count;
    e.address_bytes = nab;
  } else {
    e.read_n = count;
    a.data = iic_.data();
  }
  if (!iic_ready_) {
    status = 1;
  } else if (h.io_off != 0) {
    status = 2;  // nobody acknowledges the address
  } else if (write && nab == 1 && addr > 0xFF) {
    // One address byte does not hold the address: the box addresses the
    // device alone and stops.
    status = inst_->Instrument::IicDryRun(e) == IicDry::kAbsent ? 2 : 3;
  } else if (!room) {
    // Its buffers do not allow the transfer: what the device would do
    // tells an absent or refusing device from the box's own reason.
    const IicDry d = inst_->IicDryRun(e);
    status = d == IicDry::kAbsent ? 2 : d == IicDry::kRefuses ? 3 : 4;
  } else {
    inst_->Iic(e, &a);
    if (a.acked == 0)
      status = 2;
    else if (write ? a.acked < 1 + e.write_n : a.read_got < count)
      status = 3;  // the device refused a byte, or gave fewer than asked
    else if (!write) {
      in_buf_.Clear();
      in_buf_.Append(iic_.data(), count * 8);
    }
  }
  iic_status_ = status;
  c.r.duration_us += bus_us + a.stretch_us;
  c.r.Byte(status);
}

}  // namespace talvo_box
