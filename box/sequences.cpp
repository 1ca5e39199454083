// The emulated box's command sequences: running one command by its row of
// the command set, and executing a learned sequence with its jumps.
#include <vector>

#include "box/ops.h"

namespace talvo_box {

// Runs one received or stored command by calling the handler in its OpInfo row.
// ExecuteCommandSequence checks the number and starts RunSequence, which feeds the steps back into
// Execute, so a sequence can start another. One RunCtx is shared by the whole nest and bounds its
// depth and total steps. Jumps (opcode 110) are handled inside the loop, not through Execute.
void Box::Execute(const uint8_t* f, size_t len, uint64_t t, RunCtx& ctx, Result& r) {
  (void)len;
  const OpInfo* info = Info(f[0]);
  Call c{f[0], f + 1, t, hi(), ctx, r};
  if (info == nullptr) return NotInSequence(c);
  (this->*info->run)(c);
}

void Box::NotInSequence(Call& c) { c.r.Refuse(kErrNotNow); }

void Box::ExecuteCommandSequence(Call& c) {
  if (c.a[0] > 15) return c.r.Refuse(kErrRange);
  if (seq_[c.a[0]].empty()) return c.r.Refuse(kErrNoSequence);
  RunSequence(c.a[0], c.t, c.ctx, c.r);
}

void Box::RunSequence(int n, uint64_t t, RunCtx& ctx, Result& r) {
  // Tested before depth is raised; later failures leave the loop by break so that depth and
  // in_sequence are restored below.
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
      // Passes are counted per jump step for the whole run, nested calls included: a limit of 3
      // jumps three times, then falls through; 0 sets no limit.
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
    // A refused step ends the sequence with its code; data answered by a step is dropped with sub.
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

}  // namespace talvo_box
