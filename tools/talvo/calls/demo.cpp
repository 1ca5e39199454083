// talvo demo: a guided tour of the library on the built-in emulator.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "exports.h"
#include "verbs.h"

namespace talvo_tool {
namespace {

class Tour {
 public:
  explicit Tour(Context& ctx) : s_(ctx.session) {}

  void Section(const char* title) { std::printf("\n%d. %s\n", ++section_, title); }
  int sections() const { return section_; }
  void Say(const std::string& text) { std::printf("   %s\n", text.c_str()); }

  // One call, shown with its outputs; false (and the tour ends) when it fails.
  bool Do(const std::string& name, const std::vector<std::string>& words = {}, std::vector<Output>* out = nullptr) {
    std::vector<Output> local;
    std::vector<Output>& o = out ? *out : local;
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = s_.Call(name, words, &o);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Show(name, words, ok, o, ms);
    return ok;
  }

  // A call that is meant to fail: shows the code and its text.
  bool Refused(const std::string& name, const std::vector<std::string>& words, int* code) {
    s_.quiet = true;
    const bool ok = s_.Call(name, words);
    s_.quiet = false;
    s_.failed = false;
    Show(name, words, ok, {}, -1);
    if (ok) return false;
    *code = s_.failure.code;
    Say("   -> error " + std::to_string(s_.failure.code) + ": " + s_.failure.text);
    return true;
  }

  static std::string Get(const std::vector<Output>& o, const std::string& name) {
    for (const auto& x : o)
      if (x.name == name) return x.v.kind == Value::Kind::Text ? x.v.s : x.v.Show();
    return {};
  }
  static const Value* Val(const std::vector<Output>& o, const std::string& name) {
    for (const auto& x : o)
      if (x.name == name) return &x.v;
    return nullptr;
  }

  bool Check(bool cond, const std::string& what) {
    if (!cond) std::fprintf(stderr, "talvo: demo: %s\n", what.c_str());
    return cond;
  }

 private:
  void Show(const std::string& name, const std::vector<std::string>& words, bool ok, const std::vector<Output>& o,
            double ms) {
    std::string call = name;
    for (const auto& w : words) call += " " + w;
    std::string res = ok ? "ok" : "FAILED";
    for (const auto& x : o) res += "  " + x.name + "=" + x.v.Show();
    if (ms >= 300) {
      char t[32];
      std::snprintf(t, sizeof t, "  (%.1f s)", ms / 1000.0);
      res += t;
    }
    std::printf("   %-36s %s\n", call.c_str(), res.c_str());
    std::fflush(stdout);
  }

  Session& s_;
  int section_ = 0;
};

bool RunTour(Context& ctx, Tour& t) {
  std::vector<Output> o;
  const std::string id = std::to_string(ctx.cl.id);

  std::printf("TALVO demo on the built-in emulator\n");
  std::printf("   box:       talvo-box on %s (linked as COM1 at %s)\n", ctx.emulator.device().c_str(),
              ctx.emulator.link().c_str());
  std::printf("   settings:  %s\n", ctx.emulator.settings_file().c_str());
  std::printf("   log:       %s\n", ctx.emulator.log_file().c_str());
  std::fflush(stdout);

  t.Section("Login: the settings say 19200 baud, the box listens at 1200");
  if (!t.Do("Login", {id})) return false;
  if (!t.Do("GetComSettings", {}, &o)) return false;
  t.Say("the library searched the rates, found the box and brought it to " + t.Get(o, "settings").substr(5) +
        " baud");

  t.Section("Identity");
  if (!t.Do("GetSystemID", {}, &o)) return false;
  if (!t.Check(t.Get(o, "driverVersion") == "2.25", "the driver version is not 2.25")) return false;
  if (!t.Do("GetSelfTestStatus")) return false;
  if (!t.Do("GetSystemStatus")) return false;
  if (!t.Do("GetTalvoUserID")) return false;
  if (!t.Do("SetTalvoUserID", {"DEMO01"})) return false;
  if (!t.Do("GetTalvoUserID", {}, &o)) return false;
  if (!t.Check(t.Get(o, "id") == "DEMO01", "the user id did not read back")) return false;

  t.Section("Supply settings and their readbacks");
  if (!t.Do("SetProgrammableVoltageSupply", {"125"})) return false;
  if (!t.Do("GetProgrammableVoltageSupply", {}, &o)) return false;
  if (!t.Check(t.Get(o, "value") == "125", "the programmable supply did not read back")) return false;
  if (!t.Do("SetEnableProgVoltageSupply", {"1"})) return false;
  if (!t.Do("GetEnableProgVoltageSupply", {}, &o)) return false;
  if (!t.Check(t.Get(o, "enabled") == "1", "the supply enable did not read back")) return false;
  if (!t.Do("SetOutputVoltage", {"65"})) return false;
  if (!t.Do("SetOutputDataLines", {"3"})) return false;
  if (!t.Do("GetMeasuredIOVoltageValue")) return false;
  if (!t.Do("GetMeasuredIOCurrentValue")) return false;
  if (!t.Do("GetInputDataLines")) return false;

  t.Section("A bitstream out to the instrument and back in");
  if (!t.Do("AllocateOutputBuffer", {"16"})) return false;
  if (!t.Do("AllocateInputBuffer", {"16"})) return false;
  if (!t.Do("ClearOutputBuffer")) return false;
  if (!t.Do("SetOutputBitStream", {"0", "0", "0", "0", "12", "ABC0"})) return false;
  if (!t.Do("StartDataOutputAndInput", {"0", "0", "0"})) return false;
  if (!t.Do("GetInputData", {}, &o)) return false;
  const Value* data = t.Val(o, "data");
  const bool same = t.Get(o, "bits") == "12" && data && data->b == std::vector<unsigned char>{0xAB, 0xC0};
  t.Say(same ? "the 12 bits came back as they were sent (AB C0)" : "the bits came back changed");
  if (!t.Check(same, "the bitstream did not come back as sent")) return false;
  if (!t.Do("CompareIOData", {"0", "0", "0", "0", "0", "0"})) return false;
  if (!t.Do("GetCompareIOResult", {}, &o)) return false;
  if (!t.Check(t.Get(o, "flag") == "1", "the box's comparison did not match")) return false;
  t.Say("and the box's own comparison agrees");

  t.Section("A command sequence, learned and executed");
  if (!t.Do("LearnCommandSequence", {"1"})) return false;
  if (!t.Do("SetOutputVoltage", {"100"})) return false;
  if (!t.Do("SetOutputDataLines", {"7"})) return false;
  if (!t.Do("EndCommandSequence")) return false;
  if (!t.Do("GetMeasuredIOVoltageValue", {}, &o)) return false;
  t.Say("learned, not yet carried out: the readings are still " + t.Get(o, "value"));
  if (!t.Do("ExecuteCommandSequence", {"1"})) return false;
  if (!t.Do("GetMeasuredIOVoltageValue", {}, &o)) return false;
  if (!t.Check(t.Get(o, "value") == "64 64 64", "the executed sequence did not take effect")) return false;
  t.Say("executed: every line now reads 100 (0x64)");

  t.Section("An error and its text");
  int code = 0;
  if (!t.Refused("ExecuteCommandSequence", {"4"}, &code)) return t.Check(false, "an empty sequence was executed");
  t.Say("sequence 4 is empty, so the box refused it with its own code " + std::to_string(code) +
        "; the text comes from the language file");

  t.Section("Logout");
  if (!t.Do("Logout")) return false;
  return true;
}

}  // namespace

std::string PrepareDemo(CommandLine* cl) {
  if (cl->json) return "demo is a guided tour for people: it has no --json form";
  cl->emulate = true;
  // The demo decodes its own traffic: a hexadecimal log in the emulator's
  // folder unless one was asked for, and a box that starts at 1200 baud so
  // that the login has a rate to find.
  if (cl->emulator.log_file.empty()) {
    cl->emulator.log_in_folder = true;
    cl->emulator.hex_log = true;
  }
  bool rate_given = false;
  for (const auto& k : cl->emulator.knobs) rate_given = rate_given || k == "--rate";
  if (!rate_given) cl->emulator.knobs.insert(cl->emulator.knobs.begin(), {"--rate", "1200"});
  return "";
}

int RunDemo(Context& ctx) {
  const auto t0 = std::chrono::steady_clock::now();
  Tour tour(ctx);
  const bool ok = RunTour(ctx, tour);
  ctx.session.LogoutIfNeeded();
  std::printf("\n%d. The traffic of the session, decoded from the library's log\n", tour.sections() + 1);
  std::fflush(stdout);
  DecodeFile(ctx, ctx.emulator.log_file(), false, false, "   ");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!ok) {
    std::printf("\nThe demo did not run to its end (see the message above).\n");
    return kExitFailed;
  }
  std::printf("\nDone in %.1f s.  Try: build/bin/talvo --emulate info, talvo --help\n", s);
  return kExitOk;
}

}  // namespace talvo_tool
