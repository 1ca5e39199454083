// The emulated box: receiver, command set, sender.  See docs/box.md.
#include "box/box.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace talvo_box {

namespace {

// Argument layout of a frame after its opcode: B byte, W word (high byte
// first), K the 64 bytes of a program page, U the 6 bytes of the user id,
// S the data block of a bitstream, whose length follows from the word
// before it (a bit count, rounded up to whole bytes).
struct OpInfo {
  const char* name;
  const char* args;
};

struct OpTable {
  OpInfo e[256];
  OpTable();
};

OpTable::OpTable() : e{} {
  {
    auto set = [this](int op_, const char* name, const char* args) { e[op_] = OpInfo{name, args}; };
    set(32, "GetMeasuredIOVoltageValue", "");
    set(33, "GetMeasuredIOCurrentValue", "");
    set(34, "GetInputDataLines", "");
    set(35, "GetLogicIOCurrentData", "");
    set(36, "GetMeasuredPin6CurrentValue", "");
    set(64, "SetHIInterfaceToDefault", "");
    set(65, "SetHItoHighImp", "");
    set(66, "DisableAllTimeouts", "B");
    set(67, "SetVsupplyTimeout", "B");
    set(68, "SetEnable50mAbat", "B");
    set(69, "SetEnableProgVoltagePin4", "B");
    set(70, "SetSelectedHI", "B");
    set(71, "GetEnableProgVoltageSupply", "");
    set(72, "SetEnableProgVoltageSupply", "B");
    set(73, "SetEnableIO", "B");
    set(74, "GetProgrammableVoltageSupply", "");
    set(75, "SetProgrammableVoltageSupply", "B");
    set(76, "SetOutputVoltage", "B");
    set(77, "SetProgrammingVoltage", "B");
    set(78, "SetInputThresholdVoltage", "B");
    set(79, "SetOutput4Specification", "BBB");
    set(80, "SetOutput3Specification", "BBB");
    set(81, "SetOutput6Specification", "BBB");
    set(82, "SetNewInputSpecification", "BBB");
    set(83, "SetSynchComSpec", "BBB");
    set(84, "SetAsynchComSpec", "BBWW");
    set(85, "SetInputTimingComSpec", "BBBWWWW");
    set(86, "SetTimingSpec", "W");
    set(87, "SetIOCurrentThresholdSpec", "BB");
    set(88, "SetEnableResoundMode", "B");
    set(89, "SetTrilogyComSpec", "BBBBBBWW");
    set(96, "SetOutputDataLines", "B");
    set(97, "ClearOutputBuffer", "");
    set(98, "SetOutputBitStream", "BWWBWS");
    set(99, "SetPin3DataOutputBitStream", "WWS");
    set(100, "SetDSDComSpec", "WW");
    set(101, "SetDSDComSpecRO", "BWW");
    set(102, "SetDSDComSpecExt", "BBBBBBBBWW");
    set(103, "SetPin3TimingDataOutputBS", "WWS");
    set(104, "SetPin4DataOutputBitStream", "WWS");
    set(105, "SetPin3DataOutputBitStreamDiv1", "WWS");
    set(106, "SetPin4DataOutputBitStreamDiv1", "WWS");
    set(107, "SetVariableClockNumber", "WW");
    set(108, "SetIICComSpec", "BBBB");
    set(109, "SetPin4TimingDataOutputBS", "WWS");
    set(110, "JumpCommandSequence", "BWWW");
    set(111, "SetInitialTimeout", "W");
    set(128, "ExecuteCommandSequence", "B");
    set(129, "LearnCommandSequence", "B");
    set(130, "EndCommandSequence", "");
    set(131, "StartDataOutput", "WW");
    set(132, "StartDataInput", "W");
    set(133, "StopDataInput", "");
    set(134, "StartDataOutputAndInput", "WWW");
    set(135, "SetTimeDelay", "W");
    set(136, "GetMeasuredTimingInput", "");
    set(137, "GetInputData", "");
    set(138, "AllocateOutputBuffer", "W");
    set(139, "CompareIOData", "WWWBBB");
    set(140, "GetCompareIOResult", "");
    set(141, "StartIICWrite", "WW");
    set(142, "StartIICRead", "W");
    set(143, "InitIICCommunication", "");
    set(144, "GetIICStatus", "");
    set(145, "ClearInputBuffer", "");
    set(147, "AllocateInputBuffer", "W");
    set(148, "StartDataInputAppend", "W");
    set(149, "StartDataOutputAndInputAppend", "WWW");
    set(160, "GetSystemID", "");
    set(161, "GetSystemStatus", "");
    set(162, "GetSelfTestStatus", "");
    set(164, "DownLoadProgramPage", "WWK");
    set(165, "PingBox", "");
    set(166, "SendBaudCommand", "B");
    set(167, "SystemReset", "");
    set(192, "GetFirstLowImp3", "B");
    set(193, "GetFirstLowImp4", "B");
    set(194, "GetTalvoUserID", "");
    set(195, "SetTalvoUserID", "U");
    set(197, "SetWaitUntil", "BBW");
    set(198, "GetWaitUntilStatus", "");
  }
}

const OpInfo* Info(uint8_t op) {
  static const OpTable table;
  return table.e[op].name != nullptr ? &table.e[op] : nullptr;
}

// Bytes of the fixed part of a layout; *block is set when a data block follows.
size_t FixedLength(const char* args, bool* block) {
  size_t n = 0;
  *block = false;
  for (const char* p = args; *p != 0; ++p) {
    switch (*p) {
      case 'B': n += 1; break;
      case 'W': n += 2; break;
      case 'K': n += 64; break;
      case 'U': n += 6; break;
      case 'S': *block = true; break;
      default: break;
    }
  }
  return n;
}

// The whole length of the frame at f (checksum included), 0 when the
// opcode is unknown or the frame is shorter than its header.
size_t FrameLength(const uint8_t* f, size_t avail) {
  const OpInfo* info = Info(f[0]);
  if (info == nullptr) return 0;
  bool block = false;
  const size_t fixed = FixedLength(info->args, &block);
  size_t len = 2 + fixed;
  if (block) {
    if (avail < 1 + fixed) return 0;
    const uint32_t bits = (static_cast<uint32_t>(f[fixed - 1]) << 8) | f[fixed];
    len += (bits + 7) / 8;
  }
  return len;
}

uint8_t Sum(const uint8_t* p, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint8_t>(s + p[i]);
  return s;
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint64_t ByteUs(uint32_t rate) { return 10'000'000ull / rate; }

constexpr uint32_t kOutDefaultBytes = 1024;
constexpr uint32_t kOutMaxBytes = 8192;
constexpr uint32_t kInDefaultBytes = 400;
constexpr uint32_t kInMaxBytes = 400;
constexpr size_t kSequenceMemory = 4096;
constexpr uint32_t kStepUs = 50;
constexpr uint32_t kMaxSteps = 10000;
constexpr int kMaxDepth = 4;
constexpr size_t kTxCapacity = 16384;

const uint8_t kAsciiFrameMode[] = {'@', '6', '5', '5', '0', '%', '1', '\r'};
const uint8_t kAsciiTerminalMode[] = {'@', '6', '5', '5', '0', '%', '0', '\r'};

}  // namespace

int RateIndex(uint32_t rate) {
  for (int i = 0; i < 5; ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

// ---------------------------------------------------------------- bits

void BitBuffer::SetBit(uint32_t i, int v) {
  const uint8_t m = static_cast<uint8_t>(0x80u >> (i % 8));
  if (v != 0)
    bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] | m);
  else
    bytes[i / 8] = static_cast<uint8_t>(bytes[i / 8] & ~m);
}

void BitBuffer::AppendBit(int v) {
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

// ---------------------------------------------------------------- results

struct Box::Result {
  uint8_t letter = 'A';  // 'A', 'D' or 'N'
  uint8_t code = 0;
  size_t n = 0;
  uint8_t data[416];
  uint64_t duration_us = 0;
  void Refuse(uint8_t c) {
    letter = 'N';
    code = c;
    n = 0;
  }
  void Byte(uint8_t v) {
    letter = 'D';
    data[n++] = v;
  }
  void Word16(uint32_t v) {
    Byte(static_cast<uint8_t>(v >> 8));
    Byte(static_cast<uint8_t>(v));
  }
  void Text(const std::string& s, size_t len) {
    for (size_t i = 0; i < len; ++i) Byte(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
  }
};

struct Box::RunCtx {
  int depth = 0;
  uint32_t steps = 0;
  bool in_sequence = false;
  std::map<uint32_t, uint32_t> jumps;  // (sequence << 16 | step) -> times taken
};

// ---------------------------------------------------------------- box

Box::Box(const Options& o) : opt_(o), tx_(kTxCapacity) { ResetState(true); }

void Box::ResetState(bool power_on) {
  for (HiState& h : hi_) {
    BitBuffer received = std::move(h.received);
    uint8_t mem[256];
    std::memcpy(mem, h.iic_mem, sizeof mem);
    const uint16_t ptr = h.iic_pointer;
    h = HiState{};
    if (power_on) {
      received.Allocate(kOutMaxBytes);
      std::memset(h.iic_mem, 0xFF, sizeof h.iic_mem);
    } else {
      std::memcpy(h.iic_mem, mem, sizeof mem);
      h.iic_pointer = ptr;
    }
    h.received = std::move(received);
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
  if (power_on) {
    listen_rate_ = RateIndex(opt_.initial_rate) >= 0 ? opt_.initial_rate : 19200;
    locked_ = opt_.start_locked;
    unlocked_ = false;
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

bool Box::Targeted(uint8_t opcode) const { return opt_.target_opcode < 0 || opt_.target_opcode == opcode; }

const char* Box::OpcodeName(uint8_t opcode) {
  const OpInfo* i = Info(opcode);
  return i != nullptr ? i->name : nullptr;
}

// ---------------------------------------------------------------- time

void Box::AdvanceTo(uint64_t now) {
  for (;;) {
    const uint64_t gap_at = rx_ != Rx::Idle ? last_rx_us_ + opt_.gap_us : UINT64_MAX;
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
  // An unknown opcode is answered once the line has gone quiet.
  if (rx_ == Rx::Drain) return last_rx_us_ + opt_.gap_us;
  return UINT64_MAX;
}

bool Box::Poll(uint64_t now_us, TxByte* out) {
  AdvanceTo(now_us);
  if (tx_count_ == 0 || tx_[tx_head_].done_us > now_us) return false;
  *out = tx_[tx_head_];
  tx_head_ = (tx_head_ + 1) % tx_.size();
  --tx_count_;
  return true;
}

uint64_t Box::Emit(const uint8_t* bytes, size_t n, uint64_t start_us, uint32_t first_errors) {
  if (listen_rate_ == 0) return start_us;
  const uint64_t byte_us = ByteUs(listen_rate_);
  uint64_t t = std::max(start_us, tx_free_us_);
  for (size_t i = 0; i < n; ++i) {
    t += byte_us;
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

// ---------------------------------------------------------------- receiver

void Box::OnByte(uint8_t b, uint64_t at_us, uint32_t rate) {
  AdvanceTo(at_us);
  if (listen_rate_ == 0 || rate != listen_rate_) {
    ++cnt_.noise_bytes;
    if (rx_ != Rx::Idle) {
      FrameRecord rec;
      rec.at_us = at_us;
      rec.rate = rx_rate_;
      rec.bytes.assign(fbuf_, fbuf_ + std::min(flen_, sizeof fbuf_));
      rec.note = "incomplete: noise";
      ++cnt_.resyncs;
      rx_ = Rx::Idle;
      Record(std::move(rec));
    }
    return;
  }
  last_rx_us_ = at_us;
  ProcessByte(b, at_us);
}

void Box::ProcessByte(uint8_t b, uint64_t t) {
  auto store = [this](uint8_t v) {
    if (flen_ < sizeof fbuf_) fbuf_[flen_] = v;
    ++flen_;
  };
  switch (rx_) {
    case Rx::Idle: {
      flen_ = 0;
      rx_rate_ = listen_rate_;
      store(b);
      if (b == '@') {
        rx_ = Rx::AtOrFrame;
        return;
      }
      if (Info(b) == nullptr) {
        rx_ = Rx::Drain;
        return;
      }
      bool block = false;
      fneed_ = 2 + FixedLength(Info(b)->args, &block);
      rx_ = Rx::Frame;
      return;
    }
    case Rx::AtOrFrame:
      store(b);
      if (b == '@') {  // opcode 64 and its checksum, which is '@' as well
        rx_ = Rx::Idle;
        FrameDone(t);
      } else if (b == '\r') {
        rx_ = Rx::Idle;
        AsciiDone(t);
      } else {
        rx_ = Rx::Ascii;
      }
      return;
    case Rx::Ascii:
      store(b);
      if (b == '\r') {
        rx_ = Rx::Idle;
        AsciiDone(t);
      }
      return;
    case Rx::Frame: {
      store(b);
      bool block = false;
      const size_t fixed = FixedLength(Info(fbuf_[0])->args, &block);
      if (block && flen_ == 1 + fixed) fneed_ = FrameLength(fbuf_, flen_);
      if (flen_ == fneed_) {
        rx_ = Rx::Idle;
        FrameDone(t);
      }
      return;
    }
    case Rx::Drain:
      store(b);
      return;
  }
}

void Box::GapExpired(uint64_t t) {
  FrameRecord rec;
  rec.at_us = last_rx_us_;
  rec.rate = rx_rate_;
  rec.bytes.assign(fbuf_, fbuf_ + std::min(flen_, sizeof fbuf_));
  const Rx was = rx_;
  rx_ = Rx::Idle;
  if (was != Rx::Drain) {
    ++cnt_.resyncs;
    rec.note = "incomplete";
    Record(std::move(rec));
    return;
  }
  ++cnt_.unknown_opcodes;
  ++cnt_.frames;
  if (opt_.silent_from_frame != 0 && cnt_.frames >= opt_.silent_from_frame) {
    rec.note = "unknown opcode, silent";
    Record(std::move(rec));
    return;
  }
  if (locked_ || (opt_.silent && opt_.target_opcode < 0)) {
    rec.note = "unknown opcode, no answer";
    Record(std::move(rec));
    return;
  }
  rec.note = "unknown opcode";
  const uint8_t reply[3] = {'N', kErrUnknownOpcode, static_cast<uint8_t>('N' + kErrUnknownOpcode)};
  Answer(rec, t + opt_.processing_us, reply, 3, true);
}

void Box::AsciiDone(uint64_t t) {
  ++cnt_.ascii_commands;
  FrameRecord rec;
  rec.at_us = t;
  rec.rate = rx_rate_;
  const size_t len = std::min(flen_, sizeof fbuf_);
  rec.bytes.assign(fbuf_, fbuf_ + len);
  const bool dead = (opt_.silent && opt_.target_opcode < 0) ||
                    (opt_.silent_from_frame != 0 && cnt_.frames >= opt_.silent_from_frame);
  if (!opt_.accept_ascii || dead) {
    rec.note = "ascii, ignored";
    Record(std::move(rec));
    return;
  }
  rec.note = "ascii";
  uint8_t reply[16];
  size_t n = 0;
  auto refuse = [&](unsigned code) {
    n = static_cast<size_t>(std::snprintf(reinterpret_cast<char*>(reply), sizeof reply, "@N%%%u\r", code));
  };
  const bool frame_mode = flen_ == sizeof kAsciiFrameMode && std::memcmp(fbuf_, kAsciiFrameMode, flen_) == 0;
  const bool terminal_mode =
      flen_ == sizeof kAsciiTerminalMode && std::memcmp(fbuf_, kAsciiTerminalMode, flen_) == 0;
  if (frame_mode && opt_.ascii_refuse_code != 0) {
    refuse(opt_.ascii_refuse_code);
  } else if (frame_mode || terminal_mode) {
    locked_ = terminal_mode;
    unlocked_ = frame_mode;
    reply[0] = '@';
    reply[1] = 'A';
    reply[2] = '\r';
    n = 3;
  } else {
    refuse(kErrAsciiUnknown);
  }
  rec.reply.assign(reply, reply + n);
  Emit(reply, n, t + opt_.processing_us, 0);
  Record(std::move(rec));
}

void Box::Record(FrameRecord&& rec) {
  if (hook_) hook_(rec);
  if (opt_.log_limit == 0) return;
  while (log_.size() >= opt_.log_limit) log_.pop_front();
  log_.push_back(std::move(rec));
}

uint64_t Box::Answer(FrameRecord& rec, uint64_t start_us, const uint8_t* bytes, size_t n, bool faults) {
  uint8_t buf[512];
  n = std::min(n, sizeof buf);
  std::memcpy(buf, bytes, n);
  uint32_t errors = 0;
  const bool hit = faults && !rec.bytes.empty() && Targeted(rec.bytes[0]);
  if (hit) {
    if (opt_.bad_checksum && n >= 2 && (buf[0] == 'D' || buf[0] == 'N')) buf[n - 1] = static_cast<uint8_t>(buf[n - 1] + 1);
    start_us += opt_.extra_delay_us;
    errors = opt_.line_error_flags;
  }
  rec.reply.assign(buf, buf + n);
  const uint64_t done = Emit(buf, n, start_us, errors);
  if (hit && !opt_.stray_bytes.empty()) {
    Emit(opt_.stray_bytes.data(), opt_.stray_bytes.size(), 0, 0);
    rec.reply.insert(rec.reply.end(), opt_.stray_bytes.begin(), opt_.stray_bytes.end());
  }
  Record(std::move(rec));
  return done;
}

void Box::CheckSupplyTimeout(uint64_t t) {
  if (timeouts_disabled_) return;
  for (HiState& h : hi_) {
    if (h.prog_supply_off == 0 && h.vsupply_timeout_s != 0 &&
        t - last_frame_us_ > static_cast<uint64_t>(h.vsupply_timeout_s) * 1'000'000u) {
      h.prog_supply_off = 1;
      supply_timed_out_ = true;
    }
  }
}

// ---------------------------------------------------------------- frames

void Box::FrameDone(uint64_t t) {
  const size_t len = std::min(flen_, sizeof fbuf_);
  const uint8_t op = fbuf_[0];
  FrameRecord rec;
  rec.at_us = t;
  rec.rate = rx_rate_;
  rec.bytes.assign(fbuf_, fbuf_ + len);
  ++cnt_.frames;
  if (cnt_.frames > 1) CheckSupplyTimeout(t);
  last_frame_us_ = t;

  if (opt_.silent_from_frame != 0 && cnt_.frames >= opt_.silent_from_frame) {
    rec.note = "silent";
    Record(std::move(rec));
    return;
  }
  if (locked_) {
    rec.note = "terminal mode";
    Record(std::move(rec));
    return;
  }
  const uint64_t start = t + opt_.processing_us;
  auto refuse = [&](uint8_t code, const char* note) {
    const uint8_t reply[3] = {'N', code, static_cast<uint8_t>('N' + code)};
    if (note != nullptr) rec.note = note;
    Answer(rec, start, reply, 3, true);
  };
  static const uint8_t kAck = 'A';

  if (opt_.silent && Targeted(op)) {
    rec.note = "silent (knob)";
    Record(std::move(rec));
    return;
  }
  if (Sum(fbuf_, len - 1) != fbuf_[len - 1] || flen_ > sizeof fbuf_) {
    ++cnt_.bad_checksums;
    refuse(kErrChecksum, "bad checksum");
    return;
  }
  if (t < busy_until_) {
    refuse(kErrBusy, "busy");
    return;
  }
  if (Targeted(op)) {
    if (opt_.reply_b) {
      static const uint8_t kB = 'B';
      rec.note = "B (knob)";
      Answer(rec, start, &kB, 1, true);
      return;
    }
    if (opt_.refuse_code != 0) {
      refuse(opt_.refuse_code, "refused (knob)");
      return;
    }
  }
  if (op == 165) {
    if (opt_.refuse_ping_code != 0) {
      refuse(opt_.refuse_ping_code, "ping refused (knob)");
      return;
    }
    const int idx = RateIndex(listen_rate_);
    if (!unlocked_ && (idx < 0 || (opt_.ping_rate_mask & (1u << idx)) == 0)) {
      rec.note = "ping ignored at this rate";
      Record(std::move(rec));
      return;
    }
    Answer(rec, start, &kAck, 1, true);
    return;
  }
  if (learning_ >= 0 && op != 130) {
    if (op == 129 || op == 166 || op == 167) {
      refuse(kErrNotNow, "not while learning");
      return;
    }
    size_t total = 0;
    for (const auto& s : seq_) total += s.size();
    if (total + len > kSequenceMemory) {
      refuse(kErrSequenceFull, "sequence memory full");
      return;
    }
    seq_[learning_].insert(seq_[learning_].end(), fbuf_, fbuf_ + len);
    rec.note = "learned";
    Answer(rec, start, &kAck, 1, true);
    return;
  }
  switch (op) {
    case 166: {
      const uint8_t idx = fbuf_[1];
      if (idx > 4) {
        refuse(kErrRange, nullptr);
        return;
      }
      const uint64_t done = Answer(rec, start, &kAck, 1, true);
      ++cnt_.rate_changes;
      bool fail = kRates[idx] > opt_.max_rate;
      if (opt_.fail_rate_changes > 0) {
        --opt_.fail_rate_changes;
        fail = true;
      }
      switch_at_ = done + opt_.rate_switch_us;
      if (fail) {
        ++cnt_.failed_rate_changes;
        switch_rate_ = 0;
        wake_at_ = done + opt_.fallback_us;
        wake_rate_ = 1200;
      } else {
        switch_rate_ = kRates[idx];
      }
      busy_until_ = switch_at_;
      return;
    }
    case 167: {
      rec.note = "reset";
      const uint64_t done = Answer(rec, start, &kAck, 1, true);
      ++cnt_.resets;
      ResetState(false);
      switch_at_ = done;
      switch_rate_ = 0;
      wake_at_ = done + opt_.reset_us;
      wake_rate_ = listen_rate_;
      busy_until_ = wake_at_;
      return;
    }
    case 129:
      if (fbuf_[1] > 15) {
        refuse(kErrRange, nullptr);
        return;
      }
      learning_ = fbuf_[1];
      seq_[learning_].clear();
      Answer(rec, start, &kAck, 1, true);
      return;
    case 130:
      if (learning_ < 0) {
        refuse(kErrNotNow, nullptr);
        return;
      }
      learning_ = -1;
      Answer(rec, start, &kAck, 1, true);
      return;
    default:
      break;
  }
  RunCtx ctx;
  Result r;
  Execute(fbuf_, len, t, ctx, r);
  const uint64_t at = start + r.duration_us;
  busy_until_ = at;
  uint8_t reply[sizeof r.data + 3];
  size_t n = 0;
  reply[n++] = r.letter;
  if (r.letter == 'N') {
    reply[n++] = r.code;
  } else if (r.letter == 'D') {
    std::memcpy(reply + n, r.data, r.n);
    n += r.n;
  }
  if (r.letter != 'A') {
    reply[n] = Sum(reply, n);
    ++n;
  }
  Answer(rec, at, reply, n, true);
}

// ---------------------------------------------------------------- model

int Box::LineLevel(const HiState& h, int pin) const {
  return (h.io_off == 0 && h.out_spec[pin][0] != 0 && ((h.output_lines >> pin) & 1) != 0) ? 1 : 0;
}

// One data transfer with the instrument of the selected socket: out_bits
// of the output buffer go to it, then in_bits of its answer are read into
// the input buffer.
void Box::HiTransfer(uint32_t out_bits, uint32_t in_bits, uint32_t answer_timeout_us, bool append, bool output,
                     bool input, Result& r) {
  HiState& h = hi();
  const uint64_t bit = h.timing_spec_us;
  uint64_t dur = static_cast<uint64_t>(time_delay_) * 100u;
  if (output) {
    if (h.io_off == 0) {
      h.received.Clear();
      for (uint32_t i = 0; i < out_bits; ++i) h.received.AppendBit(out_buf_.Bit(i));
    }
    dur += out_bits * bit;
  }
  if (input) {
    if (!append) in_buf_.Clear();
    const bool answered = h.io_off == 0 && (answer_timeout_us == 0 || opt_.hi_response_us <= answer_timeout_us);
    if (answered) {
      measured_timing_ = opt_.hi_response_us;
      dur += opt_.hi_response_us + in_bits * bit;
      uint32_t stored = 0;
      for (uint32_t i = 0; i < in_bits; ++i) {
        int v = 1;  // an idle line reads high
        if (i < h.received.bits) v = h.received.Bit(i) ^ (opt_.hi_invert ? 1 : 0);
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

void Box::Execute(const uint8_t* f, size_t len, uint64_t t, RunCtx& ctx, Result& r) {
  (void)len;
  const uint8_t op = f[0];
  const uint8_t* a = f + 1;
  HiState& h = hi();
  switch (op) {
    // ---- measurements
    case 32:
      for (int pin = 0; pin < 3; ++pin) r.Byte(LineLevel(h, pin) ? h.output_voltage : 0);
      return;
    case 33: {
      uint32_t ua = 0;
      if (h.prog_supply_off == 0) {
        ua = h.programmable_supply * 5u;
        for (int pin = 0; pin < 3; ++pin) ua += LineLevel(h, pin) ? (h.output_voltage / 5u) * 10u : 0u;
      }
      r.Word16(std::min<uint32_t>(ua, 65535));
      return;
    }
    case 34: {
      uint8_t v = 0;
      for (int pin = 0; pin < 3; ++pin)
        if (LineLevel(h, pin) && h.output_voltage > h.input_threshold) v = static_cast<uint8_t>(v | (1u << pin));
      r.Byte(v);
      return;
    }
    case 35: {
      uint8_t v = 0;
      for (int pin = 0; pin < 3; ++pin)
        if (LineLevel(h, pin) && h.output_voltage / 5u > h.current_threshold[0]) v = static_cast<uint8_t>(v | (1u << pin));
      r.Byte(v);
      return;
    }
    case 36:
      r.Byte(LineLevel(h, 2) ? static_cast<uint8_t>(h.output_voltage / 5u) : 0);
      return;
    // ---- interface state
    case 64: {
      for (HiState& x : hi_) {
        HiState fresh;
        fresh.received = std::move(x.received);
        std::memcpy(fresh.iic_mem, x.iic_mem, sizeof fresh.iic_mem);
        fresh.iic_pointer = x.iic_pointer;
        x = std::move(fresh);
      }
      timeouts_disabled_ = false;
      return;
    }
    case 65:
      h.io_off = 1;
      return;
    case 66: timeouts_disabled_ = a[0] != 0; return;
    case 67: h.vsupply_timeout_s = a[0]; return;
    case 68: h.enable_50ma_bat = a[0] != 0; return;
    case 69: h.prog_voltage_pin4 = a[0] != 0; return;
    case 70:
      if (a[0] > 1) return r.Refuse(kErrRange);
      selected_ = a[0];
      return;
    case 71: r.Byte(h.prog_supply_off); return;
    case 72: {
      const uint8_t off = a[0] != 0 ? 1 : 0;
      if (h.prog_supply_off != 0 && off == 0) h.powered_at_us = t;
      h.prog_supply_off = off;
      return;
    }
    case 73: h.io_off = a[0] != 0 ? 1 : 0; return;
    case 74: r.Byte(h.programmable_supply); return;
    case 75: h.programmable_supply = a[0]; return;
    case 76: h.output_voltage = a[0]; return;
    case 77: h.programming_voltage = a[0]; return;
    case 78: h.input_threshold = a[0]; return;
    case 79:
    case 80:
    case 81: {
      const int pin = op == 80 ? 0 : op == 79 ? 1 : 2;
      std::memcpy(h.out_spec[pin], a, 3);
      return;
    }
    case 82: std::memcpy(h.input_spec, a, 3); return;
    case 86:
      if (Word(a) == 0) return r.Refuse(kErrRange);
      h.timing_spec_us = Word(a);
      return;
    case 87: std::memcpy(h.current_threshold, a, 2); return;
    case 96: h.output_lines = a[0]; return;
    // ---- communication specifications
    case 83:
    case 84:
    case 85:
    case 89:
    case 100:
    case 101:
    case 102:
    case 108: {
      bool block = false;
      const size_t n = FixedLength(Info(op)->args, &block);
      specs_[op].assign(a, a + n);
      active_spec_ = op;
      if (op == 85) r.duration_us += 20000;  // the input timing is calibrated
      return;
    }
    case 88:
      specs_[op].assign(a, a + 1);
      resound_on_ = a[0] == 0;  // inverted on the wire
      return;
    // ---- buffers and bitstreams
    case 97: out_buf_.Clear(); return;
    case 145: in_buf_.Clear(); return;
    case 138:
    case 147: {
      const uint16_t n = Word(a);
      const uint32_t max = op == 138 ? kOutMaxBytes : kInMaxBytes;
      if (n == 0 || n > max) return r.Refuse(kErrRange);
      (op == 138 ? out_buf_ : in_buf_).Allocate(n);
      return;
    }
    case 98:
    case 99:
    case 103:
    case 104:
    case 105:
    case 106:
    case 109: {
      const size_t hdr = op == 98 ? 8 : 4;
      const uint16_t bits = Word(a + hdr - 2);
      if (static_cast<uint32_t>(bits) > out_buf_.CapacityBits() - out_buf_.bits) return r.Refuse(kErrBufferSize);
      out_buf_.Append(a + hdr, bits);
      r.duration_us += 2000 + 8u * ((bits + 7u) / 8u);
      return;
    }
    // ---- transfers
    case 107: {
      const uint64_t period = Word(a + 2) != 0 ? Word(a + 2) : h.timing_spec_us;
      r.duration_us += Word(a) * period;
      return;
    }
    case 131: {
      if (input_running_) return r.Refuse(kErrNotNow);
      const uint32_t offset = Word(a + 2);
      const uint32_t count = Word(a) != 0 ? Word(a) : (out_buf_.bits > offset ? out_buf_.bits - offset : 0);
      if (offset + count > out_buf_.bits) return r.Refuse(kErrRange);
      if (h.io_off == 0) {
        h.received.Clear();
        for (uint32_t i = 0; i < count; ++i) h.received.AppendBit(out_buf_.Bit(offset + i));
      }
      r.duration_us += static_cast<uint64_t>(time_delay_) * 100u + static_cast<uint64_t>(count) * h.timing_spec_us;
      return;
    }
    case 132:
    case 148: {
      if (input_running_) return r.Refuse(kErrNotNow);
      const uint32_t bits = Word(a);
      if (bits == 0) {  // runs until StopDataInput
        input_running_ = true;
        input_append_ = op == 148;
        r.duration_us += static_cast<uint64_t>(time_delay_) * 100u;
        input_started_us_ = t + r.duration_us;
        return;
      }
      HiTransfer(0, bits, 0, op == 148, false, true, r);
      return;
    }
    case 133: {
      if (!input_running_) return;
      input_running_ = false;
      const uint64_t elapsed = t > input_started_us_ ? t - input_started_us_ : 0;
      const uint64_t bits = elapsed > opt_.hi_response_us ? (elapsed - opt_.hi_response_us) / h.timing_spec_us : 0;
      const uint32_t room = in_buf_.CapacityBits() - (input_append_ ? in_buf_.bits : 0);
      Result dummy;
      HiTransfer(0, static_cast<uint32_t>(std::min<uint64_t>(bits, room)), 0, input_append_, false, true, dummy);
      return;
    }
    case 134:
    case 149: {
      if (input_running_) return r.Refuse(kErrNotNow);
      const uint32_t out_bits = Word(a) != 0 ? Word(a) : out_buf_.bits;
      if (out_bits > out_buf_.bits) return r.Refuse(kErrRange);
      const uint32_t in_bits = Word(a + 2) != 0 ? Word(a + 2) : out_bits;
      HiTransfer(out_bits, in_bits, Word(a + 4), op == 149, true, true, r);
      return;
    }
    case 135: time_delay_ = Word(a); return;
    case 136: r.Word16(std::max<uint32_t>(measured_timing_, 60)); return;
    case 137: {
      const uint32_t bits = std::min<uint32_t>(in_buf_.bits, 3200);
      r.Word16(bits);
      const uint32_t nbytes = (bits + 7) / 8;
      for (uint32_t i = 0; i < nbytes; ++i) {
        uint8_t v = in_buf_.bytes[i];
        if (i + 1 == nbytes && bits % 8 != 0) v = static_cast<uint8_t>(v & (0xFF00u >> (bits % 8)));
        r.Byte(v);
      }
      return;
    }
    case 139: {
      const uint32_t out_off = Word(a), in_off = Word(a + 2);
      if (out_off > out_buf_.bits || in_off > in_buf_.bits) return r.Refuse(kErrRange);
      uint32_t count = Word(a + 4);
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
      compare_result_ = errors <= a[7] ? 1 : 0;
      return;
    }
    case 140: r.Byte(static_cast<uint8_t>(compare_result_)); return;
    // ---- IIC
    case 143:
      iic_ready_ = true;
      iic_status_ = 0;
      return;
    case 144: r.Byte(iic_status_); return;
    case 141:
    case 142: {
      const bool write = op == 141;
      const uint32_t count = write ? Word(a + 2) : Word(a);
      const uint32_t addr = write ? Word(a) : h.iic_pointer;
      const std::vector<uint8_t>& spec = ComSpec(108);
      const uint8_t device = spec.empty() ? opt_.hi_iic_address : spec[0];
      uint8_t status = 0;
      if (!iic_ready_)
        status = 1;
      else if (device != opt_.hi_iic_address || h.io_off != 0)
        status = 2;  // nobody acknowledges the address
      else if (addr + count > sizeof h.iic_mem)
        status = 3;
      else if (write ? count * 8 > out_buf_.bits : count * 8 > in_buf_.CapacityBits())
        status = 4;
      if (status == 0) {
        if (write) {
          for (uint32_t i = 0; i < count; ++i) h.iic_mem[addr + i] = out_buf_.bytes[i];
        } else {
          in_buf_.Clear();
          in_buf_.Append(h.iic_mem + addr, count * 8);
        }
        h.iic_pointer = static_cast<uint16_t>((addr + count) % sizeof h.iic_mem);
      }
      iic_status_ = status;
      r.duration_us += 1000 + 100u * count + (write && count > 0 && status == 0 ? 5000 : 0);
      r.Byte(status);
      return;
    }
    // ---- system and identity
    case 111: initial_timeout_ = Word(a); return;
    case 160:
      r.Text(opt_.system_id[0], 20);
      r.Text(opt_.system_id[1], 4);
      r.Text(opt_.system_id[2], 4);
      r.Text(opt_.system_id[3], 5);
      r.duration_us += 2000;
      return;
    case 161: {
      const bool fault = opt_.system_fault || supply_timed_out_ ||
                         (opt_.self_test[0] | opt_.self_test[1] | opt_.self_test[2]) != 0;
      supply_timed_out_ = false;
      r.Byte(fault ? 1 : 0);
      return;
    }
    case 162:
      for (uint8_t v : opt_.self_test) r.Byte(v);
      return;
    case 164: {
      const uint16_t page = Word(a);
      if (page > 1023) return r.Refuse(kErrRange);
      pages_[page].assign(a + 2, a + 68);  // the tag word, then the 64 bytes
      r.duration_us += 8000;
      return;
    }
    case 192:
    case 193: {
      const uint64_t timeout = static_cast<uint64_t>(a[0]) * 1000u;
      const uint64_t startup = opt_.hi_startup_us + (op == 193 ? 1000u : 0u);
      uint8_t v = 255;
      uint64_t dur = timeout;
      if (h.prog_supply_off == 0 && h.io_off == 0) {
        const uint64_t since = t > h.powered_at_us ? t - h.powered_at_us : 0;
        const uint64_t left = startup > since ? startup - since : 0;
        if (left <= timeout && (left + 99) / 100 < 255) {
          v = static_cast<uint8_t>((left + 99) / 100);
          dur = left;
        }
      }
      r.duration_us += dur;
      r.Byte(v);
      return;
    }
    case 194:
      for (uint8_t v : user_id_) r.Byte(v);
      return;
    case 195:
      std::memcpy(user_id_, a, 6);
      r.duration_us += 5000;  // written to non-volatile memory
      return;
    case 197: {
      if (a[0] > 2 || a[1] > 1) return r.Refuse(kErrRange);
      wait_line_ = a[0];
      wait_level_ = a[1];
      wait_armed_ = true;
      const int level = LineLevel(h, wait_line_) && h.output_voltage > h.input_threshold;
      if (ctx.in_sequence && level != wait_level_) r.duration_us += static_cast<uint64_t>(Word(a + 2)) * 1000u;
      return;
    }
    case 198: {
      const int level = LineLevel(h, wait_line_) && h.output_voltage > h.input_threshold;
      r.Byte(wait_armed_ && level == wait_level_ ? 1 : 0);
      return;
    }
    // ---- sequences
    case 128:
      if (a[0] > 15) return r.Refuse(kErrRange);
      if (seq_[a[0]].empty()) return r.Refuse(kErrNoSequence);
      RunSequence(a[0], t, ctx, r);
      return;
    default:
      // 110 outside a sequence; the link and learning commands inside one.
      r.Refuse(kErrNotNow);
      return;
  }
}

void Box::RunSequence(int n, uint64_t t, RunCtx& ctx, Result& r) {
  if (ctx.depth >= kMaxDepth) return r.Refuse(kErrSequenceRun);
  ++ctx.depth;
  const bool was_in = ctx.in_sequence;
  ctx.in_sequence = true;
  std::vector<size_t> steps;
  auto parse = [&](int s) {
    steps.clear();
    const std::vector<uint8_t>& q = seq_[s];
    for (size_t off = 0; off < q.size();) {
      const size_t l = FrameLength(q.data() + off, q.size() - off);
      if (l == 0 || off + l > q.size()) break;
      steps.push_back(off);
      off += l;
    }
  };
  int cur = n;
  parse(cur);
  uint64_t elapsed = 0;
  size_t i = 0;
  while (i < steps.size()) {
    if (++ctx.steps > kMaxSteps) {
      r.Refuse(kErrSequenceRun);
      break;
    }
    const uint8_t* f = seq_[cur].data() + steps[i];
    const size_t l = FrameLength(f, seq_[cur].size() - steps[i]);
    elapsed += kStepUs;
    if (f[0] == 110) {
      const uint8_t target = f[1];
      const uint16_t cond = Word(f + 2), limit = Word(f + 4), step = Word(f + 6);
      if (target > 15 || cond > 4) {
        r.Refuse(kErrRange);
        break;
      }
      bool take = cond == 0 || (cond == 1 && compare_result_ == 1) || (cond == 2 && compare_result_ == 0);
      if (cond == 3 || cond == 4) {
        const HiState& h = hi();
        const int level = LineLevel(h, wait_line_) && h.output_voltage > h.input_threshold;
        const bool met = wait_armed_ && level == wait_level_;
        take = cond == 3 ? met : !met;
      }
      uint32_t& taken = ctx.jumps[static_cast<uint32_t>(cur) << 16 | static_cast<uint32_t>(i)];
      if (take && (limit == 0 || taken < limit)) {
        ++taken;
        cur = target;
        parse(cur);
        i = step;
      } else {
        ++i;
      }
      continue;
    }
    Result sub;
    Execute(f, l, t + elapsed, ctx, sub);
    elapsed += sub.duration_us;
    if (sub.letter == 'N') {
      r.Refuse(sub.code);
      break;
    }
    ++i;
  }
  r.duration_us += elapsed;
  ctx.in_sequence = was_in;
  --ctx.depth;
}

// ---------------------------------------------------------------- text

std::string Box::Describe(const FrameRecord& rec) {
  std::string s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%10.3f ms %5u  ", static_cast<double>(rec.at_us) / 1000.0, rec.rate);
  s += buf;
  const std::vector<uint8_t>& b = rec.bytes;
  const OpInfo* info = b.empty() ? nullptr : Info(b[0]);
  auto text = [&s](const std::vector<uint8_t>& v, size_t from, size_t to) {
    s += '"';
    for (size_t i = from; i < to && i < v.size(); ++i) {
      const uint8_t c = v[i];
      char e[8];
      if (c == '\r')
        s += "\\r";
      else if (c >= 0x20 && c < 0x7F)
        s += static_cast<char>(c);
      else {
        std::snprintf(e, sizeof e, "\\x%02X", c);
        s += e;
      }
    }
    s += '"';
  };
  const bool ascii = !b.empty() && b[0] == '@' && !(b.size() == 2 && b[1] == '@');
  if (ascii) {
    s += "ASCII ";
    text(b, 0, b.size());
  } else if (info != nullptr && rec.note.rfind("incomplete", 0) != 0) {
    s += info->name;
    size_t p = 1;
    uint32_t last_word = 0;
    for (const char* c = info->args; *c != 0 && p < b.size(); ++c) {
      switch (*c) {
        case 'B':
          std::snprintf(buf, sizeof buf, " %u", b[p]);
          p += 1;
          break;
        case 'W':
          last_word = p + 1 < b.size() ? static_cast<uint32_t>(b[p] << 8 | b[p + 1]) : 0;
          std::snprintf(buf, sizeof buf, " 0x%04X", last_word);
          p += 2;
          break;
        case 'K':
          std::snprintf(buf, sizeof buf, " [64 bytes]");
          p += 64;
          break;
        case 'U':
          s += ' ';
          text(b, p, p + 6);
          buf[0] = 0;
          p += 6;
          break;
        case 'S':
          std::snprintf(buf, sizeof buf, " [%u bytes]", (last_word + 7) / 8);
          p += (last_word + 7) / 8;
          break;
        default:
          buf[0] = 0;
      }
      s += buf;
    }
  } else {
    s += "bytes";
    for (size_t i = 0; i < b.size() && i < 24; ++i) {
      std::snprintf(buf, sizeof buf, " %02X", b[i]);
      s += buf;
    }
    if (b.size() > 24) s += " ...";
  }
  s += "  ->";
  const std::vector<uint8_t>& r = rec.reply;
  if (r.empty()) {
    s += " (no answer)";
  } else if (r[0] == '@') {
    s += ' ';
    text(r, 0, r.size());
  } else {
    std::snprintf(buf, sizeof buf, " %c", r[0]);
    s += buf;
    for (size_t i = 1; i < r.size() && i < 40; ++i) {
      std::snprintf(buf, sizeof buf, " %02X", r[i]);
      s += buf;
    }
    if (r.size() > 40) s += " ...";
  }
  if (!rec.note.empty()) s += "  [" + rec.note + "]";
  return s;
}

}  // namespace talvo_box
