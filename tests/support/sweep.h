// The fault sweep: a scenario (a login, or every export of one family after
// a login) runs once without faults to count the platform calls it makes;
// then again for every call index N of an operation and every fault kind,
// the fault once at call N or from call N on.  Every run must end without
// a crash or sanitizer report, with results 0 or 1, on 0 a code that the
// step may raise, with the guard bytes around every output argument
// intact, and, once the fault ends, a Logout, a new Login and one command
// must succeed.  Faults the driver must absorb (a single failed or short
// write is written again, the log never changes a result, ...) must leave
// every result and code as in the run without faults.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "sim/box_peer.h"
#include "sim/sim_platform.h"
#include "support/all_exports.h"

namespace tlv::sweep {

// The simulated platform with one more fault: line error flags raised on
// line 0 just before the n-th serial call (status query, read or write)
// counted from the moment the fault is set, once or before every call from
// then on.
class SweepPlatform : public sim::SimPlatform {
 public:
  uint64_t serial_calls = 0;
  void RaiseFlagsAt(uint64_t n, uint32_t flags, bool forever) {
    flag_at_ = serial_calls + n;
    flags_ = flags;
    flag_forever_ = forever;
  }
  void EndFlags() { flag_at_ = 0; }

  int ClearCommError(Handle h, uint32_t* errors, ComStat* stat) override {
    Serial();
    return SimPlatform::ClearCommError(h, errors, stat);
  }
  int ReadFile(Handle h, void* buffer, uint32_t n, uint32_t* read) override {
    Serial();
    return SimPlatform::ReadFile(h, buffer, n, read);
  }
  int WriteFile(Handle h, const void* buffer, uint32_t n, uint32_t* written) override {
    Serial();
    return SimPlatform::WriteFile(h, buffer, n, written);
  }

 private:
  void Serial() {
    ++serial_calls;
    if (flag_at_ != 0 && (serial_calls == flag_at_ || (flag_forever_ && serial_calls > flag_at_)))
      RaiseFlags(0, flags_);
  }
  uint64_t flag_at_ = 0;
  uint32_t flags_ = 0;
  bool flag_forever_ = false;
};

enum class Log : uint8_t { Off, Direct, Delayed };

// What a scenario does: an optional setup without faults, then the calls
// under test, each giving a result and the LastError it left.
struct Step {
  std::string name;
  int result = 0;
  int code = 0;
};

struct World {
  SweepPlatform plat;
  sim::BoxPeer box;
  Driver d{plat};
  Outs outs;
  Ins ins;
  explicit World(Log log, uint32_t box_rate);
};

struct Scenario {
  std::string name;
  Log log = Log::Off;
  uint32_t box_rate = 19200;
  bool login_first = true;  // setup: a login without faults
  bool reopens = true;      // its opens are the confirmations before device commands
  // A failed write is written again at the configured rate (the port
  // settings are applied anew first), so during a rate search a probe at
  // another rate does not recover from it.
  bool absorbs_write_faults = true;
  // Further setup after the login, without faults (buffers for transfers).
  std::function<bool(World&)> prepare;
  // Runs the calls under test.
  std::function<std::vector<Step>(World&)> act;
  // Codes a failing call may leave, by its name (with every call's default).
  std::function<std::set<int>(const std::string&)> allowed;
};

inline void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

enum class Kind : uint8_t {
  WriteFails,
  ShortWrite,
  ReadFails,
  StatusFails,
  LineFlags,
  OpenCode,       // with open_code 0x20000001 .. 0x20000007
  MessageBoxFails,
  LogWriteFails,
  AllocFails,
  OtherCallFails,  // any other platform operation, named in Fault::other
};
const char* KindName(Kind k);

struct Fault {
  Kind kind;
  uint32_t open_code = 0;
  bool forever = false;
  uint64_t n = 0;  // 1-based call index of the operation the kind acts on
  sim::Op other = sim::Op::Count;
};
std::string Describe(const Fault& f);

// The scenarios of the sweep, and the sweep of one scenario.  Returns the
// number of runs made; failures are reported through GoogleTest.
std::vector<Scenario> Scenarios();
int Sweep(const Scenario& s, int sample_cap);

}  // namespace tlv::sweep
