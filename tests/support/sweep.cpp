// The fault sweep engine (see sweep.h).
#include "support/sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tlv::sweep {

using sim::Op;

namespace {

// Coarse ticks keep the many runs quick; every wait of the driver is still
// many ticks long (the shortest, the 20 ms of the input drain, is 40).
constexpr uint32_t kTickUs = 500;
constexpr const char* kLogFile = "C:\\TALVO\\DX.LOG";
// Longer than the box's silence that ends an incomplete frame.
constexpr uint64_t kQuietUs = 200'000;

// The code a failed open leaves (dv_flags 0: the switch library reports no flags).
int OpenFailureCode(uint32_t open_code) {
  switch (open_code) {
    case 0x20000002u: return 217;
    case 0x20000003u: return 200;
    case 0x20000004u: return 201;
    case 0x20000005u: return 203;
    case 0x20000006u: return 204;
    case 0x20000007u: return 200;
    default: return 202;
  }
}

const uint32_t kFlagCycle[] = {kCeRxOver, kCeOverrun, kCeRxParity, kCeFrame, kCeBreak, kCeTxFull, kCeMode, 0x0200};

// Every operation's call count and the serial calls, at one moment.
struct Counters {
  uint64_t op[static_cast<int>(Op::Count) + 1] = {};
  uint64_t serial = 0;
};

Counters Snap(World& w) {
  Counters c;
  for (int k = 0; k <= static_cast<int>(Op::Count); ++k) c.op[k] = w.plat.Calls(static_cast<Op>(k));
  c.serial = w.plat.serial_calls;
  return c;
}

// The calls between two moments that a fault kind counts.
uint64_t Between(const Counters& a, const Counters& b, Kind k, Op other) {
  auto d = [&](Op op) { return b.op[static_cast<int>(op)] - a.op[static_cast<int>(op)]; };
  switch (k) {
    case Kind::WriteFails:
    case Kind::ShortWrite: return d(Op::WriteFile);
    case Kind::ReadFails: return d(Op::ReadFile);
    case Kind::StatusFails: return d(Op::ClearCommError);
    case Kind::LineFlags: return b.serial - a.serial;
    case Kind::OpenCode: return d(Op::SwitchCreateFile) + d(Op::DvSwitchCreateFile);
    case Kind::MessageBoxFails: return d(Op::MessageBox);
    case Kind::LogWriteFails: return d(Op::AppendToFile);
    case Kind::AllocFails: return d(Op::Allocate);
    case Kind::OtherCallFails: return d(other);
  }
  return 0;
}

void Apply(World& w, const Fault& f) {
  auto& p = w.plat;
  const int n = static_cast<int>(f.n);
  const uint32_t err = sim::kErrorGenFailure;
  switch (f.kind) {
    case Kind::WriteFails: p.FailNth(Op::WriteFile, n, f.forever, err); break;
    case Kind::ShortWrite:
      for (int k = 0; k < (f.forever ? 400 : 1); ++k) p.ShortWrite(n + k, 1);
      break;
    case Kind::ReadFails: p.FailNth(Op::ReadFile, n, f.forever, err); break;
    case Kind::StatusFails: p.FailNth(Op::ClearCommError, n, f.forever, err); break;
    case Kind::LineFlags: p.RaiseFlagsAt(f.n, kFlagCycle[f.n % 8], f.forever); break;
    case Kind::OpenCode:
      for (int k = 1; k < n; ++k) p.NextOpen(sim::SimPlatform::kOpenLine);
      for (int k = 0; k < (f.forever ? 400 : 1); ++k) p.NextOpen(kInvalidHandle, f.open_code);
      break;
    case Kind::MessageBoxFails: p.FailNth(Op::MessageBox, n, f.forever, err); break;
    case Kind::LogWriteFails: p.FailNth(Op::AppendToFile, n, f.forever, err); break;
    case Kind::AllocFails: p.FailNth(Op::Allocate, n, f.forever, err); break;
    case Kind::OtherCallFails: p.FailNth(f.other, n, f.forever, err); break;
  }
}

void End(World& w) {
  w.plat.ClearFaults();
  w.plat.open_script.clear();
  w.plat.EndFlags();
}

// The indices 1..count, or a spread of cap of them: the first ones, the
// last ones and evenly spaced ones between.
std::vector<uint64_t> Sample(uint64_t count, int cap) {
  std::vector<uint64_t> v;
  if (count <= static_cast<uint64_t>(cap)) {
    for (uint64_t i = 1; i <= count; ++i) v.push_back(i);
    return v;
  }
  const int head = cap / 3, tail = cap / 6;
  for (int i = 1; i <= head; ++i) v.push_back(static_cast<uint64_t>(i));
  for (int i = tail - 1; i >= 0; --i) v.push_back(count - static_cast<uint64_t>(i));
  const int mid = cap - head - tail;
  for (int i = 1; i <= mid; ++i) v.push_back(static_cast<uint64_t>(head) + (count - head - tail) * i / (mid + 1));
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Whether a fault of this kind must leave every result and code as in the
// run without faults.  `reopens`: the scenario's opens are the confirmations
// before device commands (a failed one falls back to a fresh open).
bool Absorbed(const Fault& f, const Scenario& s) {
  const bool reopens = s.reopens;
  switch (f.kind) {
    case Kind::WriteFails:
    case Kind::ShortWrite: return !f.forever && s.absorbs_write_faults;
    case Kind::ReadFails: return !f.forever;
    case Kind::StatusFails:
    case Kind::LineFlags:
    case Kind::MessageBoxFails:
    case Kind::LogWriteFails:
    case Kind::AllocFails: return true;
    case Kind::OpenCode: return reopens && (!f.forever || f.open_code == 0x20000001u);
    case Kind::OtherCallFails: return false;
  }
  return false;
}

// The codes every failure must carry under a lasting fault, if the fault
// fixes them.
std::optional<std::set<int>> LastingCodes(const Fault& f, const Scenario& s) {
  if (!f.forever) return std::nullopt;
  switch (f.kind) {
    case Kind::WriteFails:
    case Kind::ShortWrite: return std::set<int>{201};
    case Kind::ReadFails: return std::set<int>{200};
    case Kind::OpenCode:
      if (s.reopens) {
        if (f.open_code == 0x20000001u) return std::nullopt;  // the port is in place
        return std::set<int>{OpenFailureCode(f.open_code)};
      }
      // After a failed open, a device command finds no port: 227.
      return std::set<int>{OpenFailureCode(f.open_code), 227};
    default: return std::nullopt;
  }
}

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::WriteFails: return "failed write";
    case Kind::ShortWrite: return "short write";
    case Kind::ReadFails: return "failed read";
    case Kind::StatusFails: return "failed status query";
    case Kind::LineFlags: return "line error flag";
    case Kind::OpenCode: return "open code";
    case Kind::MessageBoxFails: return "failed message box";
    case Kind::LogWriteFails: return "failed log write";
    case Kind::AllocFails: return "failed allocation";
    case Kind::OtherCallFails: return "failed call";
  }
  return "?";
}

std::string Describe(const Fault& f) {
  char buf[160];
  if (f.kind == Kind::OpenCode)
    std::snprintf(buf, sizeof buf, "open code 0x%08X %s open %llu", f.open_code, f.forever ? "from" : "at",
                  static_cast<unsigned long long>(f.n));
  else if (f.kind == Kind::OtherCallFails)
    std::snprintf(buf, sizeof buf, "failed %s %s call %llu", sim::OpName(f.other), f.forever ? "from" : "at",
                  static_cast<unsigned long long>(f.n));
  else
    std::snprintf(buf, sizeof buf, "%s %s call %llu", KindName(f.kind), f.forever ? "from" : "at",
                  static_cast<unsigned long long>(f.n));
  return buf;
}

talvo_box::Options BoxOptions(uint32_t rate) {
  talvo_box::Options o;
  o.initial_rate = rate;
  return o;
}

World::World(Log log, uint32_t box_rate) : box(BoxOptions(box_rate)) {
  plat.tick_step_us = kTickUs;
  plat.Attach(0, &box);
  std::string ini =
      "[Settings]\r\nLanguageWIN=TALVOWIN.UK\r\nCOMPort=COM1\r\nSwPort=NONE\r\nDorvaneSwitch=NONE\r\nBaudrate=19200\r\n";
  if (log != Log::Off) ini += std::string("DXLOG=") + kLogFile + "\r\n";
  if (log == Log::Delayed) ini += "DELAYEDLOG=1\r\n";
  plat.PutFile("TALVO.INI", ini);
  plat.PutFile("C:\\TALVO\\TALVOWIN.UK",
               "[ERRORS]\r\nError201=Write failed, flags %08lX.\r\nError213=No reply, flags %lu.\r\n"
               "Error255=Error\r\n");
}

namespace {

std::string StepsText(const std::vector<Step>& steps) {
  std::string t;
  for (const Step& st : steps) t += st.name + "=" + std::to_string(st.result) + "/" + std::to_string(st.code) + " ";
  return t;
}

// The other operations a fault can hit (the serial, switch, message box,
// log file and allocation calls have kinds of their own).
const Op kOtherOps[] = {Op::SetCommTimeouts, Op::SetCommState, Op::BuildCommDCB, Op::SetupComm, Op::CloseHandle,
                        Op::DvGetCommError, Op::GetPrivateProfileString, Op::GetPrivateProfileInt,
                        Op::WritePrivateProfileString, Op::FileExists, Op::GetModuleFileName, Op::LoadWaitCursor,
                        Op::SetCursor};

class Sweeper {
 public:
  Sweeper(const Scenario& s, int cap) : s_(s), cap_(cap) {}

  int Go() {
    std::unique_ptr<World> w = std::make_unique<World>(s_.log, s_.box_rate);
    if (!Setup(*w)) {
      ADD_FAILURE() << s_.name << ": the setup before the scenario failed with " << int(w->d.LastError);
      return 0;
    }
    const Counters a = Snap(*w);
    w->outs.Reset();
    base_ = s_.act(*w);
    const Counters b = Snap(*w);
    EXPECT_TRUE(w->outs.Intact()) << s_.name << ": an output argument was written beyond its size without faults";
    if (std::getenv("TLV_SWEEP_VERBOSE") != nullptr)
      std::printf("%s without faults: %s\n", s_.name.c_str(), StepsText(base_).c_str());
    {
      // The scenario must be repeatable, or a difference under a fault means nothing.
      World again(s_.log, s_.box_rate);
      if (Setup(again)) {
        const std::vector<Step> twice = s_.act(again);
        EXPECT_EQ(StepsText(base_), StepsText(twice)) << s_.name << ": two runs without faults differ";
      }
    }
    std::vector<Fault> kinds;
    for (Kind k : {Kind::WriteFails, Kind::ShortWrite, Kind::ReadFails, Kind::StatusFails, Kind::LineFlags,
                   Kind::MessageBoxFails, Kind::LogWriteFails, Kind::AllocFails})
      kinds.push_back({k});
    for (uint32_t code = 0x20000001u; code <= 0x20000007u; ++code) kinds.push_back({Kind::OpenCode, code});
    for (Op op : kOtherOps) kinds.push_back({.kind = Kind::OtherCallFails, .other = op});

    for (Fault f : kinds) {
      const uint64_t count = Between(a, b, f.kind, f.other);
      // Each open code is one of seven, so each gets a smaller share of the samples.
      const int cap = f.kind == Kind::OpenCode ? std::max(4, cap_ / 3) : cap_;
      for (bool forever : {false, true}) {
        for (uint64_t n : Sample(count, cap)) {
          f.forever = forever;
          f.n = n;
          One(f);
        }
      }
    }
    return runs_;
  }

 private:
  bool Setup(World& w) {
    if (s_.login_first && w.d.Login(1) != 1) return false;
    return !s_.prepare || s_.prepare(w);
  }

  void Report(const Fault& f, const std::string& what, const std::vector<Step>& steps) {
    ++failures_;
    if (failures_ <= 12)
      ADD_FAILURE() << s_.name << ", " << Describe(f) << ": " << what << "\n  steps: " << StepsText(steps)
                    << "\n  without the fault: " << StepsText(base_);
  }

  void One(const Fault& f) {
    ++runs_;
    World w(s_.log, s_.box_rate);
    if (!Setup(w)) {
      Report(f, "the setup before the scenario failed with " + std::to_string(w.d.LastError), {});
      return;
    }
    Apply(w, f);
    w.outs.Reset();
    const uint64_t hits_before = w.plat.faults_hit;
    const std::vector<Step> steps = s_.act(w);
    const bool struck = w.plat.faults_hit > hits_before;
    End(w);
    // The fault run repeats the counted run up to the fault, so a counted
    // call must be reached.
    const bool counted_by_platform = f.kind != Kind::ShortWrite && f.kind != Kind::LineFlags && f.kind != Kind::OpenCode;
    if (counted_by_platform && !struck) Report(f, "the fault never struck", steps);

    if (!w.outs.Intact()) Report(f, "an output argument was written beyond its size", steps);
    const bool absorbed = Absorbed(f, s_);
    const std::optional<std::set<int>> lasting = LastingCodes(f, s_);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& st = steps[i];
      if (st.result != 0 && st.result != 1) {
        Report(f, st.name + " returned " + std::to_string(st.result), steps);
        continue;
      }
      // As without the fault: the same result, and on failure the same code
      // (a success leaves LastError as it was, so its value says nothing).
      const bool as_before = i < base_.size() && st.result == base_[i].result &&
                             (st.result == 1 || st.code == base_[i].code);
      if (absorbed && !as_before) {
        // A frame of 499 bytes or more is never written twice.
        const bool big_write = (f.kind == Kind::WriteFails || f.kind == Kind::ShortWrite) &&
                               st.name.find("(big)") != std::string::npos && st.result == 0 && st.code == 201;
        if (!big_write) Report(f, st.name + " differs from the run without the fault", steps);
        continue;
      }
      if (st.result == 0) {
        const std::set<int> allowed = s_.allowed(st.name);
        if (allowed.count(st.code) == 0)
          Report(f, st.name + " failed with code " + std::to_string(st.code) + ", which it may not raise", steps);
        // Under a lasting fault every call it reaches fails with its one code.
        if (lasting && !as_before && lasting->count(st.code) == 0)
          Report(f, st.name + " failed with " + std::to_string(st.code) + ", not the code of the lasting fault",
                 steps);
      }
    }

    // The fault has ended: after a moment of quiet (a frame cut short by
    // the fault leaves the box waiting for its rest until the line has
    // been quiet for a while) the application logs out, logs in again, and
    // a command goes through.
    w.plat.Advance(kQuietUs);
    const int out = w.d.Logout();
    if (out != 1) Report(f, "Logout after the fault failed with " + std::to_string(w.d.LastError), steps);
    if (w.d.Login(1) != 1) {
      Report(f, "Login after the fault failed with " + std::to_string(w.d.LastError), steps);
      return;
    }
    if (s_.name.rfind("Sequence", 0) == 0) (void)w.d.EndCommandSequence();  // the box may still be learning
    int status = 0;
    if (w.d.GetSystemStatus(&status) != 1)
      Report(f, "a command after the new login failed with " + std::to_string(w.d.LastError), steps);
  }

  const Scenario& s_;
  int cap_;
  std::vector<Step> base_;
  int runs_ = 0;
  int failures_ = 0;
};

}  // namespace

int Sweep(const Scenario& s, int sample_cap) { return Sweeper(s, sample_cap).Go(); }

}  // namespace tlv::sweep
