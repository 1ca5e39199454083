// A small coherent box for the link tests: it listens and answers at one
// rate at a time, answers the ping (165), the rate command (166) and the
// self-test query (162), and accepts the ASCII command.  Each fault a test
// needs is one field.
//
// Bytes that reach it at another rate than its own are noise: they are
// dropped and end any frame it was reading.  Its answers go out at its own
// rate, so the PC hears them only while it listens at that rate.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "driver/driver.h"
#include "sim/sim_platform.h"

namespace tlv::sim {

class LinkBox : public LinePeer {
 public:
  explicit LinkBox(int start_rate = 0) : rate_index(start_rate) {}

  // ---- behaviour
  int rate_index;                  // the rate it listens and answers at
  int fastest_ok = 0;              // it cannot work at indexes below this one
  bool frames = true;              // answers frames (else only the ASCII command, which turns frames on)
  uint8_t ping_refusal = 0;        // nonzero: refuses every ping with this code
  std::set<int> failing_changes;   // 1-based numbers of rate commands whose change fails
  uint8_t self_test[3] = {0, 0, 0};
  int self_test_sent = 3;          // self-test bytes sent before it falls silent (3: all and the checksum)
  bool refuse_self_test = false;   // 'N' 0x05 to the self-test query
  uint32_t turnaround_us = 500;    // from the end of a frame to the start of the answer
  uint32_t switch_us = 10'000;     // the new rate is in place this long after the acknowledgement
  uint64_t recover_us = 2'000'000; // after a failed change it listens at 1200 baud this much later

  // ---- record
  std::vector<std::pair<uint8_t, int>> heard;  // (opcode, rate index) of every frame it took
  int rate_commands = 0;
  int at_commands = 0;

  int RateNow(uint64_t now_us) {
    Settle(now_us);
    return deaf_ ? -1 : rate_index;
  }

  void OnByte(uint8_t b, uint64_t done_us, uint32_t rate) override {
    Settle(done_us);
    if (deaf_ || rate != kRates[rate_index]) {
      frame_.clear();
      at_.clear();
      return;
    }
    at_.push_back(b);
    if (at_.size() > 8) at_.pop_front();
    static const uint8_t kAt[8] = {'@', '6', '5', '5', '0', '%', '1', '\r'};
    if (at_.size() == 8 && std::equal(at_.begin(), at_.end(), kAt)) {
      ++at_commands;
      frames = true;
      frame_.clear();
      at_.clear();
      Send({'@', 'A', '\r'}, done_us);
      return;
    }
    if (!frames) return;
    frame_.push_back(b);
    const int args = ArgCount(frame_[0]);
    if (args < 0) {
      frame_.clear();
      return;
    }
    if (frame_.size() < static_cast<size_t>(args) + 2) return;
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < frame_.size(); ++i) sum = static_cast<uint8_t>(sum + frame_[i]);
    const std::vector<uint8_t> f = frame_;
    frame_.clear();
    if (sum != f.back()) return;
    Take(f, done_us);
  }

  bool Poll(uint64_t now_us, uint8_t* b, uint32_t* rate) override {
    Settle(now_us);
    if (out_.empty() || out_.front().done_us > now_us) return false;
    *b = out_.front().b;
    *rate = out_.front().rate;
    out_.pop_front();
    return true;
  }

 private:
  struct Out {
    uint8_t b;
    uint64_t done_us;
    uint32_t rate;
  };

  static int ArgCount(uint8_t opcode) {
    switch (opcode) {
      case 165: case 162: return 0;
      case 166: return 1;
      default: return -1;
    }
  }

  void Settle(uint64_t now_us) {
    if (switch_at_ != 0 && now_us >= switch_at_) {
      if (switch_fails_) {
        deaf_ = true;
        recover_at_ = switch_at_ + recover_us;
      } else {
        rate_index = switch_to_;
      }
      switch_at_ = 0;
    }
    if (deaf_ && now_us >= recover_at_) {
      deaf_ = false;
      rate_index = 4;
    }
  }

  // Queues an answer at the box's present rate; returns when its last bit is out.
  uint64_t Send(const std::vector<uint8_t>& bytes, uint64_t from_us) {
    const uint32_t rate = kRates[rate_index];
    uint64_t t = from_us + turnaround_us;
    if (t < tx_free_) t = tx_free_;
    for (uint8_t b : bytes) {
      t += 10'000'000ull / rate;
      out_.push_back({b, t, rate});
    }
    tx_free_ = t;
    return t;
  }

  static std::vector<uint8_t> WithSum(std::vector<uint8_t> v) {
    uint8_t s = 0;
    for (uint8_t b : v) s = static_cast<uint8_t>(s + b);
    v.push_back(s);
    return v;
  }

  void Take(const std::vector<uint8_t>& f, uint64_t done_us) {
    heard.push_back({f[0], rate_index});
    switch (f[0]) {
      case 165:
        if (ping_refusal != 0)
          Send(WithSum({'N', ping_refusal}), done_us);
        else
          Send({'A'}, done_us);
        break;
      case 166: {
        ++rate_commands;
        const int to = f[1];
        if (to > 4) {
          Send(WithSum({'N', 0x10}), done_us);
          break;
        }
        const uint64_t acked = Send({'A'}, done_us);
        switch_at_ = acked + switch_us;
        switch_to_ = to;
        switch_fails_ = to < fastest_ok || failing_changes.count(rate_commands) != 0;
        break;
      }
      case 162: {
        if (refuse_self_test) {
          Send(WithSum({'N', 0x05}), done_us);
          break;
        }
        std::vector<uint8_t> reply = {'D', self_test[0], self_test[1], self_test[2]};
        if (self_test_sent >= 3) {
          reply = WithSum(reply);
        } else {
          reply.resize(1 + static_cast<size_t>(self_test_sent));
        }
        Send(reply, done_us);
        break;
      }
      default: break;
    }
  }

  std::vector<uint8_t> frame_;
  std::deque<uint8_t> at_;
  std::deque<Out> out_;
  uint64_t tx_free_ = 0;
  uint64_t switch_at_ = 0;
  int switch_to_ = 0;
  bool switch_fails_ = false;
  bool deaf_ = false;
  uint64_t recover_at_ = 0;
};

}  // namespace tlv::sim
