// The emulated box's receiver: bytes into frames, ASCII command lines and
// discarded fragments, and the handling of each complete frame (faults,
// the link and learning commands, then the command set) up to its answer.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "box/ops.h"

namespace talvo_box {

// Moves emulated time on to each received byte, then counts the byte as noise or feeds it to the
// rx_ state machine in ProcessByte. That machine gathers bytes in fbuf_ and hands a finished unit
// to FrameDone or AsciiDone, while GapExpired closes whatever is left unfinished. Frame answers
// pass through Answer, which applies the configured faults; ASCII replies go straight to Emit.
// Fragments, ignored frames and answered ones alike end in Record. The order of the tests in
// FrameDone decides which refusal wins.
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
    // Bytes past the end of fbuf_ are dropped but still counted, so FrameDone can recognise an
    // overlong frame from flen_; code that copies from fbuf_ must clamp to its size first.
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
      // A block's size is known only once the fixed arguments are in. With 4 fixed bytes, fneed_
      // starts at 6 and is replaced at the fifth byte, before the test below could take the frame
      // as complete.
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

// Only a drained unknown opcode counts as a frame and may be answered; a cut-off frame or ASCII
// line is just recorded. The record carries the time of the last byte, the answer is timed from t.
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
  // The frame is counted before this test, so a setting of 3 lets two frames be answered and
  // silences the third and later ones.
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
  // ASCII lines do not raise cnt_.frames: with silent_from_frame at 3 they are still answered
  // after two frames and ignored once the third has been counted.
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
    // Terminal mode makes FrameDone leave frames unanswered; frame mode lifts that and also frees
    // pings from ping_rate_mask. A refused line changes neither flag.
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

// The hook runs before the record is moved into the log, and sees it even when log_limit is 0.
// Otherwise the oldest entries make room.
void Box::Record(FrameRecord&& rec) {
  if (hook_) hook_(rec);
  if (opt_.log_limit == 0) return;
  while (log_.size() >= opt_.log_limit) log_.pop_front();
  log_.push_back(std::move(rec));
}

// Works on a private copy of at most 512 bytes, since a fault may alter them, and returns Emit's
// time for the answer without the stray bytes. rec is moved away here, so callers must not use it
// afterwards.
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
      SetSupply(static_cast<int>(&h - hi_), false, t);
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
      ResetState(false, done);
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

}  // namespace talvo_box
