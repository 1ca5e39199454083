// The scenarios of the fault sweep: logins (at the configured rate, with a
// rate search, with the diagnostic log written at once and through the
// memory ring), every family of device exports after a login, the
// settings exports that reconnect, and the logout.
#include "support/sweep.h"

namespace tlv::sweep {

namespace {

std::set<int> Union(std::set<int> a, const std::set<int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

const std::set<int>& BoxCodes() {
  static const std::set<int> s = {talvo_box::kErrChecksum,     talvo_box::kErrUnknownOpcode, talvo_box::kErrRange,
                                  talvo_box::kErrNotNow,       talvo_box::kErrBufferSize,    talvo_box::kErrNoSequence,
                                  talvo_box::kErrSequenceFull, talvo_box::kErrSequenceRun,   talvo_box::kErrAsciiUnknown,
                                  talvo_box::kErrBusy};
  return s;
}

// A device command: the confirmation of the port before it (with its
// fallback to a fresh open), the frame, the reply, the box's refusals.
std::set<int> TransactionCodes() {
  std::set<int> s = {200, 201, 202, 203, 204, 208, 213, 214, 215, 217, 228};
  for (int c = 221; c <= 227; ++c) s.insert(c);
  return Union(s, BoxCodes());
}
// Link establishment adds the codes of the '@' reply and the self-test verdicts.
std::set<int> LinkCodes() { return Union(TransactionCodes(), {99, 207, 210, 218, 219}); }

// The readers whose reply holds a bounded value: a flag or a ranged word.
bool Ranged(const std::string& name) {
  static const std::set<std::string> names = {"GetSystemStatus", "GetEnableProgVoltageSupply",
                                              "GetMeasuredTimingInput", "GetInputData", "GetCompareIOResult",
                                              "GetWaitUntilStatus"};
  return names.count(name) != 0;
}

Step Call(const std::string& name, Driver& d, int result) { return {name, result, d.LastError}; }

Scenario LoginScenario(std::string name, Log log, uint32_t box_rate) {
  Scenario s;
  s.name = std::move(name);
  s.log = log;
  s.box_rate = box_rate;
  s.login_first = false;
  s.reopens = false;
  s.absorbs_write_faults = box_rate == 19200;
  s.act = [](World& w) { return std::vector<Step>{Call("Login", w.d, w.d.Login(1))}; };
  s.allowed = [](const std::string&) { return LinkCodes(); };
  return s;
}

Scenario FamilyScenario(Family f, Log log, const char* suffix = "") {
  Scenario s;
  s.name = std::string(FamilyName(f)) + suffix;
  s.log = log;
  s.act = [f](World& w) {
    std::vector<Step> steps;
    for (const Export& e : kExports)
      if (e.family == f) steps.push_back(Call(e.name, w.d, e.call(w.d, w.outs, w.ins)));
    return steps;
  };
  s.allowed = [](const std::string& name) {
    return Ranged(name) ? Union(TransactionCodes(), {210}) : TransactionCodes();
  };
  if (f == Family::Bitstream) {
    // Room for the bitstreams, which come before the buffer exports in the table.
    s.prepare = [](World& w) { return w.d.AllocateOutputBuffer(w.ins.out_buffer) == 1; };
  }
  if (f == Family::Transfer) {
    // Data to send and room to receive.
    s.prepare = [](World& w) {
      return w.d.AllocateOutputBuffer(64) == 1 && w.d.AllocateInputBuffer(400) == 1 &&
             w.d.SetOutputBitStream(&w.ins.small) == 1;
    };
  }
  return s;
}

}  // namespace

std::vector<Scenario> Scenarios() {
  std::vector<Scenario> v;
  v.push_back(LoginScenario("Login", Log::Off, 19200));
  v.push_back(LoginScenario("LoginRateSearch", Log::Off, 1200));
  v.push_back(LoginScenario("LoginLogged", Log::Direct, 19200));
  v.push_back(LoginScenario("LoginDelayedLog", Log::Delayed, 19200));
  for (int f = 0; f < kFamilies; ++f) v.push_back(FamilyScenario(static_cast<Family>(f), Log::Off));
  v.push_back(FamilyScenario(Family::Supply, Log::Direct, "Logged"));
  v.push_back(FamilyScenario(Family::System, Log::Delayed, "DelayedLog"));

  Scenario settings;
  settings.name = "Settings";
  settings.reopens = false;
  settings.absorbs_write_faults = false;  // the change of rate searches
  settings.act = [](World& w) {
    int status = 0;
    return std::vector<Step>{Call("SetComSettings(9600)", w.d, w.d.SetComSettings("COM1,9600", 1)),
                             Call("SetOutputVoltage", w.d, w.d.SetOutputVoltage(100)),
                             Call("SetComSettings(19200)", w.d, w.d.SetComSettings("COM1,19200", 0)),
                             Call("GetSystemStatus", w.d, w.d.GetSystemStatus(&status))};
  };
  settings.allowed = [](const std::string& name) {
    return name == "GetSystemStatus" ? Union(TransactionCodes(), {210}) : LinkCodes();
  };
  v.push_back(settings);

  Scenario logout;
  logout.name = "Logout";
  logout.reopens = false;
  logout.act = [](World& w) { return std::vector<Step>{Call("Logout", w.d, w.d.Logout())}; };
  logout.allowed = [](const std::string&) { return std::set<int>{216}; };
  v.push_back(logout);
  return v;
}

}  // namespace tlv::sweep
