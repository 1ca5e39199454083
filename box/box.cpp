// The emulated box: its state at power-up and after a reset, its clock,
// and its sender.  The receiver is in box/receiver.cpp, the command set in
// box/opcodes.cpp with its handlers by family (box/commands.cpp,
// box/transfers.cpp, box/sequences.cpp), the readable forms in
// box/describe.cpp.  See docs/box.md.
#include "box/box.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "box/instrument.h"
#include "box/ops.h"

namespace talvo_box {

int RateIndex(uint32_t rate) {
  for (int i = 0; i < 5; ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

// ---------------------------------------------------------------- bits

void BitBuffer::SetBit(uint32_t i, int v) {
  // The most significant bit comes first: bit 10 lies in byte 1 under mask 0x80 >> 2 = 0x20. There
  // is no bounds check, so i must be below CapacityBits().
  const uint8_t m = static_cast<uint8_t>(0x80u >> (i % 8));
  if (v != 0)
    bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | m);
  else
    bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] & ~m);
}

void BitBuffer::AppendBit(int v) {
  // A full buffer drops the bit silently; Append avoids losing count by testing the capacity
  // itself.
  if (bits >= CapacityBits()) return;
  SetBit(bits, v);
  ++bits;
}

uint32_t BitBuffer::Append(const uint8_t* data, uint32_t n) {
  uint32_t k = 0;
  for (; k < n && bits < CapacityBits(); ++k) AppendBit((data[k / 8] >> (7 - k % 8)) & 1);
  return k;
}

void BitBuffer::Allocate(uint32_t nbytes) {
  bytes.assign(nbytes, 0);
  bits = 0;
}

// ---------------------------------------------------------------- box

Box::Box(const Options& o) : opt_(o), tx_(kTxCapacity) {
  // MakeEcho gets the address of the member, not of o, which may be a temporary such as the
  // default argument.
  inst_ = opt_.instrument != nullptr ? opt_.instrument : MakeEcho(&opt_);
  answer_.Allocate(kOutMaxBytes);
  iic_.resize(2 + 65535);
  ResetState(true, 0);
}

void Box::ResetState(bool power_on, uint64_t t) {
  for (int i = 0; i < 2; ++i) {
    // The supply has to go off before the socket state is replaced: a fresh HiState already reads
    // as off, so SetSupply would return early and the instrument would never hear of the power
    // loss.
    if (!power_on) SetSupply(i, false, t);
    hi_[i] = HiState{};
  }
  selected_ = 0;
  timeouts_disabled_ = false;
  specs_.clear();
  active_spec_ = 0;
  resound_on_ = false;
  initial_timeout_ = 0;
  time_delay_ = 0;
  supply_timed_out_ = false;
  out_buf_.Allocate(kOutDefaultBytes);
  in_buf_.Allocate(kInDefaultBytes);
  input_running_ = false;
  measured_timing_ = 0;
  compare_result_ = 0;
  compare_errors_ = 0;
  iic_ready_ = false;
  iic_status_ = 0;
  wait_armed_ = false;
  for (auto& s : seq_) s.clear();
  learning_ = -1;
  // The listening rate, the lock, the user ID and the program pages are set only at power-up; any
  // other reset leaves them as they are.
  if (power_on) {
    listen_rate_ = RateIndex(opt_.initial_rate) >= 0 ? opt_.initial_rate : 19200;
    locked_ = opt_.start_locked;
    unlocked_ = false;
    // A short ID is padded with zeros and a long one cut at 6 bytes.
    for (size_t i = 0; i < 6; ++i)
      user_id_[i] = i < opt_.user_id.size() ? static_cast<uint8_t>(opt_.user_id[i]) : 0;
    pages_.clear();
  }
}

const std::vector<uint8_t>& Box::ComSpec(uint8_t opcode) const {
  static const std::vector<uint8_t> kEmpty;
  auto it = specs_.find(opcode);
  return it == specs_.end() ? kEmpty : it->second;
}

void Box::SetSupply(int socket, bool on, uint64_t t) {
  HiState& h = hi_[socket & 1];
  const uint8_t off = on ? 0 : 1;
  // Without a change the instrument is not told again, and powered_at_us keeps the time of the
  // real switch-on.
  if (h.prog_supply_off == off) return;
  if (on) h.powered_at_us = t;
  h.prog_supply_off = off;
  inst_->Power(socket & 1, t, on);
}

uint32_t Box::Measured(uint64_t t, int quantity, uint32_t box_value) {
  uint32_t v = box_value;
  // v counts only when Measure returns true; otherwise the box's own value stands.
  return inst_->Measure(selected_, t, static_cast<Quantity>(quantity), box_value, &v) ? v : box_value;
}

bool Box::Targeted(uint8_t opcode) const { return opt_.target_opcode < 0 || opt_.target_opcode == opcode; }
// ---------------------------------------------------------------- time

void Box::AdvanceTo(uint64_t now) {
  // Due events are carried out in time order, one per pass, and gap_at is worked out afresh
  // because each may change the receiver or the rate. On a tie the rate switch goes first, then
  // the wake-up, then the gap.
  for (;;) {
    const uint64_t gap_at = (rx_ != Rx::Idle && opt_.gap_us != 0) ? last_rx_us_ + opt_.gap_us : UINT64_MAX;
    const uint64_t next = std::min({switch_at_, wake_at_, gap_at});
    if (next > now) break;
    if (next == switch_at_) {
      listen_rate_ = switch_rate_;
      switch_at_ = UINT64_MAX;
    } else if (next == wake_at_) {
      listen_rate_ = wake_rate_;
      wake_at_ = UINT64_MAX;
    } else {
      GapExpired(next);
    }
  }
  if (now > now_us_) now_us_ = now;
}

uint64_t Box::NextEventUs() const {
  if (tx_count_ > 0) return tx_[tx_head_].done_us;
  // A partial frame is dropped, and an unknown opcode answered, once the
  // line has gone quiet: the program wakes for it rather than waiting for
  // the next byte.
  if (rx_ != Rx::Idle && opt_.gap_us != 0) return last_rx_us_ + opt_.gap_us;
  return UINT64_MAX;
}

bool Box::Poll(uint64_t now_us, TxByte* out) {
  AdvanceTo(now_us);
  // Emit queues bytes with rising done_us, so if the head is not finished, none behind it is.
  if (tx_count_ == 0 || tx_[tx_head_].done_us > now_us) return false;
  *out = tx_[tx_head_];
  tx_head_ = (tx_head_ + 1) % tx_.size();
  --tx_count_;
  return true;
}

void Box::DropAnswers(uint64_t now_us) {
  tx_head_ = 0;
  tx_count_ = 0;
  if (tx_free_us_ > now_us) tx_free_us_ = now_us;
}

uint64_t Box::Emit(const uint8_t* bytes, size_t n, uint64_t start_us, uint32_t first_errors) {
  if (listen_rate_ == 0) return start_us;
  const uint64_t byte_us = ByteUs(listen_rate_);
  // An answer waits for the one before it to leave the line. With 500 us a byte, a start at 1000
  // and a line free at 1200, the bytes finish at 1700, 2200 and so on.
  uint64_t t = std::max(start_us, tx_free_us_);
  for (size_t i = 0; i < n; ++i) {
    t += byte_us;
    // A byte lost to a full ring still takes its time on the line, since t has already moved on.
    if (tx_count_ == tx_.size()) {
      ++cnt_.tx_dropped;
      continue;
    }
    tx_[(tx_head_ + tx_count_) % tx_.size()] = TxByte{bytes[i], t, listen_rate_, i == 0 ? first_errors : 0u};
    ++tx_count_;
  }
  tx_free_us_ = t;
  return t;
}

}  // namespace talvo_box
