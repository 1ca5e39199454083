// `talvo doctor`: the table of checks, its listing and JSON, and the checks
// of the setting-up and of the box.
#include "doctor/doctor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "calls/session.h"
#include "emulate/emulate.h"
#include "ports/ports.h"
#include "profile.h"
#include "talvo.h"
#include "trace/trace.h"
#include "verbs.h"

namespace talvo_tool {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never steps back, so a change of the system's time cannot bend a measured
// login. The cast cuts to whole milliseconds: 2.9 ms gives 2.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The fallback passed is empty, so a missing key and an empty one look the same here; the callers
// take "" as "the library uses its default" and do not complain of it.
std::string Setting(const DoctorRun& run, const char* key) {
  char value[512] = {};
  tlv::profile::GetString("Settings", key, "", value, sizeof value, run.settings.c_str());
  return value;
}

// The number of a COM name the library opens, "COM1" to "COM9"; 0 for any other.
int LibraryComNumber(const std::string& name) {
  // The length is tested first, so the four indexes below it are in range. Or-ing 0x20 folds an
  // ASCII capital to its small letter: "com3" and "COM3" both give 3, while "COM10" has five
  // characters and gives 0, as does "COM0".
  if (name.size() != 4 || (name[0] | 0x20) != 'c' || (name[1] | 0x20) != 'o' || (name[2] | 0x20) != 'm') return 0;
  return name[3] >= '1' && name[3] <= '9' ? name[3] - '0' : 0;
}

std::string Upper(std::string s) {
  // toupper is undefined for a negative char other than EOF, hence the step through unsigned char
  // for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- the setting-up ----

CheckResult SettingsFile(DoctorRun& run) {
  // The flag was taken in CmdDoctor before any library call; testing for the file here would come
  // too late, since by now the library may have written it.
  if (!run.settings_existed)
    return Warn("there was none: the library took its defaults (COM1, 19200 baud) and wrote them into " +
                    run.settings,
                "name the box's port:  talvo ports --map COM1 DEVICE  (talvo ports lists the devices)");
  // Collects each bad value before answering, so that one warning names them together instead of
  // one a run.
  std::vector<std::string> refused;
  const std::string com = Setting(run, "COMPort");
  if (!com.empty() && LibraryComNumber(com) == 0) refused.push_back("COMPort=" + com + " (COM1 to COM9)");
  const std::string rate = Setting(run, "Baudrate");
  // The comparison is of text, not of numbers: "019200" or "19200 baud" is reported as well.
  if (!rate.empty() && rate != "19200" && rate != "9600" && rate != "4800" && rate != "2400" && rate != "1200")
    refused.push_back("Baudrate=" + rate + " (19200, 9600, 4800, 2400 or 1200)");
  const std::string sw = Upper(Setting(run, "SwPort"));
  // The value is in capitals by now, so "out2" passes. The length test stands before sw[3], which
  // it keeps in range; rfind with position 0 is a test of the prefix. "OUT5" and "OUT12" are both
  // refused.
  if (!sw.empty() && sw != "NONE" && !(sw.size() == 4 && sw.rfind("OUT", 0) == 0 && sw[3] >= '0' && sw[3] <= '4'))
    refused.push_back("SwPort=" + sw + " (OUT0 to OUT4 or NONE)");
  if (refused.empty()) return Pass(run.settings);
  std::string list;
  for (const auto& r : refused) list += (list.empty() ? "" : ", ") + r;
  return Warn(run.settings + ": the library replaces " + list + " with its default",
              "correct the value in [Settings] of " + run.settings + ", or set it with talvo settings ... --persist");
}

// Tests the language file by its effect: it asks for the text of one known error and looks at
// whether a real text comes back, so neither the file's path nor its format matters here.
CheckResult LanguageFile(DoctorRun&) {
  char name[16] = {};
  GetLanguage(name);
  const std::string text = ErrorText(TALVO_ERR_NOT_LOGGED_IN);
  // Without its language file the library has a number for a text.
  if (text.empty() || text.rfind("Error ", 0) == 0)
    return Fail(std::string(name) + ": its texts are not there (the text of 205 is \"" + text + "\")",
                "put the language file beside the library, or choose one with talvo settings --language FILE "
                "--persist");
  return Pass(name);
}

// A capture alone still passes; only a diagnostic log is worth a warning. The doctor's own
// temporary capture is left out of the text, because the user did not ask for it and it is gone
// after the run.
CheckResult LogAndCapture(DoctorRun& run) {
  const std::string log = Setting(run, "DXLOG");
  std::string capture = run.capture_ours ? "" : run.capture;
  std::string text = log.empty() ? "no diagnostic log" : "the diagnostic log goes to " + log;
  text += capture.empty() ? ", no capture" : ", a capture goes to " + capture;
  if (!log.empty())
    return Warn(text + " (every byte is written: slower calls, a growing file)",
                "remove DXLOG from [Settings] of " + run.settings + " when it is not needed");
  return Pass(text);
}

// ---- the box: reading commands only ----

// A failed call of the box's checks: its code and text, and what to do.
CheckResult CallFailure(DoctorRun& run, const std::string& what) {
  // A reference to the session's last failure, so this has to be called straight after the call
  // that failed, before another one can replace it.
  const Failure& f = run.ctx->session.failure;
  std::string text = what;
  text += " failed with error ";
  text += std::to_string(f.code);
  text += ": ";
  // Error texts may hold line breaks; they become blanks so that a check stays one line in the
  // listing.
  for (const char c : f.text) text += c == '\n' ? ' ' : c;
  std::string fix;
  switch (f.code) {
    case TALVO_ERR_NO_REPLY:
      fix = "the box did not answer: is it switched on and its cable in, and is " + run.port +
            " the port it is on?  talvo ports shows where each COM name leads";
      break;
    case TALVO_ERR_PORT_OPEN:
    case TALVO_ERR_PORT_SETUP:
      // The reason of a failed opening is preferred where there is one, since it is nearer the
      // cause than a pointer back to the port's rows.
      fix = f.reason.empty() ? "see the port's checks above" : f.reason;
      break;
    case TALVO_ERR_SELF_TEST_SUPPLY:
      fix = "the box's supply failed its self test: check its power supply, then switch it off and on";
      break;
    case TALVO_ERR_SELF_TEST: fix = "the box failed its self test: switch it off and on; if it stays, have it seen to"; break;
    case TALVO_ERR_CHECKSUM:
    case TALVO_ERR_BAD_REPLY:
    case TALVO_ERR_REPLY_LINE_ERROR:
      fix = "the line garbles bytes: another program on the port, a wrong rate, a long or poor cable";
      break;
    default: fix = "talvo errors " + std::to_string(f.code) + " tells more; talvo --capture FILE info records it";
  }
  // This works as a range test, so it depends on the line error codes lying next to each other,
  // from TALVO_ERR_RX_OVERFLOW to TALVO_ERR_TX_FULL. BoxLine reads the code later and reports it
  // in place of counting the capture.
  if (f.code >= TALVO_ERR_RX_OVERFLOW && f.code <= TALVO_ERR_TX_FULL) run.line_error = f.code;
  return Fail(text, fix);
}

// Reads the doctor's own capture so far into sink; "" when read, else why not.
std::string ReadCapture(const DoctorRun& run, TraceSink& sink) {
  // Opens the capture, reads its overview and then feeds the sink, stopping at the first step that
  // fails. A failure may come after the sink has already received some calls, so callers test the
  // returned text before they use what the sink holds.
  CaptureStream in;
  TraceOverview overview;
  std::string why;
  DecodeFormat f;
  // Codes are shown as bare numbers: the sinks here count bytes and rates and have no use for
  // error texts.
  f.text = [](int code) { return std::to_string(code); };
  if (!in.Open(run.capture, &why) || !ReadOverview(in, &overview, &why) || !BuildTrace(in, overview, f, sink, &why))
    return why.empty() ? "unreadable" : why;
  return "";
}

// The line rates the first Login of a capture set, in order.
class LoginRates : public TraceSink {
 public:
  // Takes the number standing before " baud" in each line or rate event. For "set to 9600 baud",
  // at is the blank after 9600, from the blank before it, and atoi reads 9600 and stops at the
  // next blank. Without an earlier blank the number starts the text, so reading begins at 0.
  void Call(const TraceCall& c) override {
    if (c.name != "Login" || done_) return;
    done_ = true;
    for (const auto& e : c.events) {
      if (e.kind != "line" && e.kind != "rate") continue;
      const size_t at = e.text.find(" baud");
      if (at == std::string::npos) continue;
      size_t from = e.text.rfind(' ', at - 1);
      rates.push_back(std::atoi(e.text.c_str() + (from == std::string::npos ? 0 : from + 1)));
    }
  }
  void Outside(const TraceEvent&) override {}
  void Wait(const TraceWait&) override {}
  std::vector<int> rates;

 private:
  // Set by the first Login, so that a later one in the same capture does not add its rates to the
  // list BoxLogin counts.
  bool done_ = false;
};

// Chooses the port if --port was given, logs in under a timer, then reads the capture to tell a
// plain login from one that had to search for the rate. The other box rows depend on logged_in,
// which is set here and nowhere else.
CheckResult BoxLogin(DoctorRun& run) {
  if (run.port_unusable) return Skip("not tried: the port cannot be used (see above)");
  Session& s = run.ctx->session;
  if (run.port_given) {
    std::vector<Output> o;
    if (!s.Call("GetComSettings", {}, &o) || o.empty()) return CallFailure(run, "GetComSettings");
    // The settings come as one text with the port before the first comma. Only that part is
    // replaced: with --port COM3, "COM1,9600" becomes "COM3,9600", and the rate stays what it was.
    const std::string now = o[0].v.s;
    // This run only: the settings file is not written.
    if (!s.Call("SetComSettings", {run.port + "," + now.substr(now.find(',') + 1), "0"}))
      return CallFailure(run, "SetComSettings " + run.port);
  }
  // Started after the port was chosen, so that login_ms covers the Login call alone.
  const auto t = Clock::now();
  if (!s.Call("Login", {std::to_string(run.ctx->cl.id)})) return CallFailure(run, "Login");
  run.login_ms = MsSince(t);
  run.logged_in = true;
  std::vector<Output> o;
  if (s.Call("GetComSettings", {}, &o) && !o.empty()) {
    const std::string cs = o[0].v.s;
    // atoi stops at whatever follows the digits. If this call fails, the rate stays 0, which
    // BoxReplyTimes allows for.
    run.rate = std::atoi(cs.c_str() + cs.find(',') + 1);
  }
  std::string text = std::to_string(run.login_ms) + " ms, at " + std::to_string(run.rate) + " baud";
  // The login sets the line once when the box answers at the settings'
  // rate; a search sets it for each rate it tries, then the box's rate is
  // changed to the settings' one.
  LoginRates rates;
  // The capture is read while the session is still open, so it holds the traffic up to here. One
  // rate in the list means that the box answered at once.
  if (run.capture_ours && ReadCapture(run, rates).empty() && rates.rates.size() > 1) {
    // The last rate is the settings' own, set after the search; the one before it is where the box
    // answered. For 19200, 9600, 19200 this gives 9600, and the text speaks of 2 line changes.
    const int found = rates.rates[rates.rates.size() - 2];
    return Warn(text + ": the box was at " + std::to_string(found) + " baud, found by a rate search (" +
                    std::to_string(rates.rates.size() - 1) + " line change" + (rates.rates.size() > 2 ? "s" : "") + ")",
                "the box keeps the rate it was set to last: let the settings have that rate (talvo settings --rate " +
                    std::to_string(found) + " --persist), or leave it to the login to search each time");
  }
  // Reached when no search was seen, or when the doctor has no capture of its own to see one in.
  if (run.login_ms > 1500)
    return Warn(text + ": a slow login", "talvo --capture FILE info and talvo trace FILE show where the time goes");
  return Pass(text);
}

// Asks for the stored self test result and passes on exactly three zero bytes. An answer of
// another length counts as a fault too, and its bytes are shown either way.
CheckResult BoxSelfTest(DoctorRun& run) {
  if (!run.logged_in) return Skip("not asked: no login");
  std::vector<Output> o;
  if (!run.ctx->session.Call("GetSelfTestStatus", {}, &o)) return CallFailure(run, "GetSelfTestStatus");
  const auto& b = Find(o, "result")->v.b;
  if (b.size() == 3 && b[0] == 0 && b[1] == 0 && b[2] == 0) return Pass(HexBytes(b) + " (passed)");
  return Fail(HexBytes(b) + " (the box reports a fault)", "switch the box off and on; if it stays, have it seen to");
}

// Passes whatever the four texts say: the row is there to show them, and fails only when the call
// does.
CheckResult BoxIdentity(DoctorRun& run) {
  if (!run.logged_in) return Skip("not asked: no login");
  std::vector<Output> o;
  if (!run.ctx->session.Call("GetSystemID", {}, &o)) return CallFailure(run, "GetSystemID");
  std::string shown;
  for (const char* k : {"s1", "s2", "s3", "s4"}) shown += (shown.empty() ? "" : "  ") + Find(o, k)->v.Show();
  return Pass(shown);
}

// The status is 1 for a box without a fault, so the test is for 1 and not for zero as in the self
// test.
CheckResult BoxStatus(DoctorRun& run) {
  if (!run.logged_in) return Skip("not asked: no login");
  std::vector<Output> o;
  if (!run.ctx->session.Call("GetSystemStatus", {}, &o)) return CallFailure(run, "GetSystemStatus");
  if (Find(o, "status")->v.i == 1) return Pass("1 (no fault)");
  return Fail("0: the box reports a fault", "see the box's display or lamps; switch it off and on");
}

// The wire time of one GetSystemStatus at the rate: its frame of 2 bytes
// and its reply of 3, 10 bits a byte.
constexpr int kTimedCalls = 5;
// What a call may take beyond the wire time before it is called slow. At 19200 baud the wire needs
// 5 * 10 * 1000 / 19200 = 2.6 ms, so the warning starts above 12.6 ms; at 1200 baud it is 41.7 ms
// and starts above 51.7 ms.
constexpr long long kSlackMs = 10;

// Times the same short command several times in a row and judges the median against the wire time,
// so that one call delayed by a busy machine does not bring a warning.
CheckResult BoxReplyTimes(DoctorRun& run) {
  if (!run.logged_in) return Skip("not asked: no login");
  for (int i = 0; i < kTimedCalls; ++i) {
    const auto t = Clock::now();
    if (!run.ctx->session.Call("GetSystemStatus", {})) return CallFailure(run, "GetSystemStatus");
    // Kept in microseconds, because at the higher rates the whole exchange takes only a few
    // milliseconds.
    run.reply_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count());
  }
  // A copy is sorted, which leaves run.reply_us in the order the calls were made.
  std::vector<long long> sorted = run.reply_us;
  std::sort(sorted.begin(), sorted.end());
  // With five calls this is index 2, the third smallest. Both lines need at least one timing, so
  // kTimedCalls must not become 0.
  const long long median_us = sorted[sorted.size() / 2], worst_us = sorted.back();
  // An unknown rate gives a wire time of 0 instead of a division by zero; the limit is then the
  // slack alone.
  const double wire_ms = run.rate > 0 ? 5 * 10 * 1000.0 / run.rate : 0;
  char text[160];
  std::snprintf(text, sizeof text, "GetSystemStatus x%d: median %.1f ms, worst %.1f ms; the wire's limit %.1f ms",
                kTimedCalls, median_us / 1000.0, worst_us / 1000.0, wire_ms);
  if (median_us / 1000.0 > wire_ms + kSlackMs)
    return Warn(std::string(text) + ": every call waits longer than the line needs",
                "an FTDI adapter's latency timer (16 ms unless set to 1; contrib/udev/60-talvo.rules sets it), a "
                "network port's round trip, or a busy machine");
  return Pass(text);
}

// The capture of the doctor's own session, read as `talvo trace` reads it:
// bytes that came outside any reply, and line errors.  In a call that
// succeeded, a reply the decoder could not take (a byte that is no status
// letter) is a stray that the library threw away before it read its
// reply, and bytes received after a good reply came after it.
class Counter : public TraceSink {
 public:
  // Goes through one call's events in order. Strays and line errors count for failed calls as
  // well, but replies are judged only when the call succeeded, since in a failed one a bad reply
  // may be the very cause of the failure.
  void Call(const TraceCall& c) override {
    bool bad_seen = false;
    for (const auto& e : c.events) {
      if (e.kind == "line" && e.bad) ++lines;
      if (e.kind == "stray") stray += static_cast<long long>(e.bytes.size());
      if (e.kind != "reply" || c.failed) continue;
      if (e.bad) {
        stray += static_cast<long long>(e.bytes.size());
        // From here on, bytes noted as received after the reply are the call's true reply, which
        // the decoder met too late. With a stray byte followed by a 3-byte reply, 1 is counted and
        // not 4.
        bad_seen = true;
      } else if (!bad_seen && e.text.find("received after the reply was read") != std::string::npos) {
        // Found by the wording of the trace's own text: if that sentence is changed there, these
        // bytes are no longer counted here.
        stray += static_cast<long long>(e.bytes.size());
      }
    }
  }
  // Events that belong to no call, such as bytes arriving between two of them. There is no reply
  // to weigh here, so strays and line errors are simply added.
  void Outside(const TraceEvent& e) override {
    if (e.kind == "stray") stray += static_cast<long long>(e.bytes.size());
    if (e.kind == "line" && e.bad) ++lines;
  }
  void Wait(const TraceWait&) override {}
  long long stray = 0, lines = 0;
};

// Has to stay the last of the box's rows: it ends the session before reading the capture, and a
// row after it would find logged_in false and be skipped.
CheckResult BoxLine(DoctorRun& run) {
  if (!run.logged_in) return Skip("not looked at: no login");
  if (run.line_error != 0)
    return Fail("a call failed with the line error " + std::to_string(run.line_error),
                "a wrong rate, another program on the port, a long or poor cable");
  if (!run.capture_ours) return Skip("not looked at: a capture of your own is on (talvo trace reads it)");
  // Logging out first lets the capture cover the whole session, its end included.
  run.ctx->session.LogoutIfNeeded();
  run.logged_in = false;
  Counter counter;
  if (const std::string why = ReadCapture(run, counter); !why.empty())
    return Skip("not looked at: the session's capture cannot be read (" + why + ")");
  if (counter.stray == 0 && counter.lines == 0) return Pass("no stray bytes, no line errors");
  std::string text = std::to_string(counter.stray) + " stray byte" + (counter.stray == 1 ? "" : "s") + ", " +
                     std::to_string(counter.lines) + " line error" + (counter.lines == 1 ? "" : "s");
  return Warn(text + " in this session",
              "bytes that belong to no reply: another program writing to the port, a box at another rate, noise on "
              "a long cable; talvo --capture FILE info and talvo trace FILE show where they come");
}

// The order of the rows is part of how they work: the port's rows decide port_unusable before the
// login reads it, and the login sets logged_in for the rows after it.
const std::vector<DoctorCheck>& Table() {
  // Built on the first call and kept to the program's end, so CmdDoctor may hold references to its
  // rows.
  static const std::vector<DoctorCheck> table = [] {
    std::vector<DoctorCheck> t = {
        {"setting-up", "settings file", SettingsFile},
        {"setting-up", "language file", LanguageFile},
        {"setting-up", "log and capture", LogAndCapture},
    };
    for (const auto& c : PortCheckTable()) t.push_back(c);
    for (const DoctorCheck& c : std::vector<DoctorCheck>{
             {"box", "login", BoxLogin},
             {"box", "self test", BoxSelfTest},
             {"box", "identity", BoxIdentity},
             {"box", "system status", BoxStatus},
             {"box", "reply times", BoxReplyTimes},
             {"box", "line", BoxLine},
         })
      t.push_back(c);
    return t;
  }();
  return table;
}

// There is no default case, which lets a compiler warn when a Mark is added without a glyph here;
// kSkip leaves the switch and takes the last return.
const char* MarkGlyph(Mark m) {
  switch (m) {
    case Mark::kPass: return "\u2714";
    case Mark::kWarn: return "!";
    case Mark::kFail: return "\u2718";
    case Mark::kSkip: break;
  }
  return "-";
}

// These words are the "status" values of the JSON; a reader of that output sees a change to them,
// unlike one to the glyphs.
const char* MarkName(Mark m) {
  switch (m) {
    case Mark::kPass: return "pass";
    case Mark::kWarn: return "warning";
    case Mark::kFail: return "failure";
    case Mark::kSkip: break;
  }
  return "skipped";
}

// Any section not named here gets the box's title, so a new section needs a line of its own.
const char* SectionTitle(const std::string& s) {
  if (s == "setting-up") return "The setting-up";
  if (s == "port") return "The port";
  return "The box";
}

}  // namespace

// Settles the port and the capture, runs the table in order with one shared DoctorRun, then logs
// out, removes its temporary folder and gives the sum. With --json nothing is printed until the
// one document at the end.
int CmdDoctor(Context& ctx) {
  DoctorRun run;
  run.ctx = &ctx;
  run.settings = SettingsFilePath();
  {
    std::error_code ec;
    // Must come before GetComSettings below, the first library call here, which may create the
    // file. With an error code given, a path that cannot be looked at counts as absent instead of
    // throwing.
    run.settings_existed = std::filesystem::exists(run.settings, ec);
  }
  run.port_given = ctx.cl.Has("port");
  if (run.port_given) {
    // Put in capitals so that it matches the COM names the port's rows compare it with.
    run.port = Upper(ctx.cl.Get("port"));
    if (LibraryComNumber(run.port) == 0)
      return Usage(ctx.cl.Get("port") + " is no port the library opens (COM1 to COM9)");
  } else {
    char cs[32] = {};
    GetComSettings(cs);
    // Keeps what stands before the first comma: "COM1,19200" gives "COM1". Without a comma the
    // whole text is kept.
    run.port = std::string(cs).substr(0, std::string(cs).find(','));
  }
  // The session is captured, so that its stray bytes and line errors can
  // be counted, unless a capture of the user's own is on already.
  const char* own = std::getenv("TALVO_CAPTURE");
  std::filesystem::path folder;
  // A variable that is set but empty counts as no capture.
  if (own != nullptr && *own != 0) {
    run.capture = own;
  } else {
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec) / ("talvo-doctor-" + std::to_string(std::rand()) + "-" +
                                                         std::to_string(Clock::now().time_since_epoch().count()));
    // create_directory gives true only when it made the folder itself. capture_ours is set on that
    // alone, so the removal at the end cannot touch a folder that was there before. If it cannot
    // be made, the checks run without a capture.
    if (std::filesystem::create_directory(folder, ec)) {
      run.capture = (folder / "session.jsonl").string();
      run.capture_ours = true;
      // Done before the table runs, so that the calls of its checks are recorded.
      SetCaptureEnvironment(run.capture, false);
    }
  }
  ctx.session.quiet = true;

  Json checks = Json::Array();
  int counts[4] = {};
  std::string section, failures;
  for (const DoctorCheck& c : Table()) {
    const CheckResult r = c.run(run);
    // The index is the value of Mark, so the order of that enum must match the reading of counts
    // after the loop.
    ++counts[static_cast<int>(r.mark)];
    if (r.mark == Mark::kFail) failures += (failures.empty() ? "" : "; ") + std::string(c.name) + ": " + r.text;
    Json j = Json::Object();
    j.Set("section", c.section);
    j.Set("name", c.name);
    j.Set("status", MarkName(r.mark));
    j.Set("text", r.text);
    j.Set("fix", r.fix.empty() ? Json() : Json(r.fix));
    checks.Push(j);
    if (ctx.cl.json) continue;
    // A heading is printed when the section changes, which relies on the rows of one section
    // standing together in the table.
    if (c.section != section) {
      section = c.section;
      // This compares pointers, not texts. That is enough, because the first heading is printed
      // for row 0 itself, which is compared with itself; later headings get an empty line before
      // them.
      std::printf("%s%s\n", c.section == Table()[0].section ? "" : "\n", SectionTitle(section));
    }
    std::printf("  %s %-16s %s\n", MarkGlyph(r.mark), c.name, r.text.c_str());
    // The widths agree with the line above: 2 + 1 + 1 + 16 + 1 there and 2 + 18 + 1 here, so both
    // texts start after 21 columns.
    if (!r.fix.empty()) std::printf("  %-18s %s\n", "", ("fix: " + r.fix).c_str());
    // The next check may wait seconds for the box; flushing shows the finished lines meanwhile,
    // also through a pipe.
    std::fflush(stdout);
  }
  // Ends a session that BoxLine left open, as it does when a line error was seen or the capture is
  // the user's. It comes before the removal of the folder the session's capture lies in.
  ctx.session.LogoutIfNeeded();
  if (run.capture_ours) {
    std::error_code ec;
    // An error is ignored on purpose: a folder left behind changes nothing in what the checks
    // found.
    std::filesystem::remove_all(folder, ec);
  }
  const int passed = counts[0], warnings = counts[1], failed = counts[2], skipped = counts[3];
  // One failure outweighs any number of warnings, and skipped checks do not count against the
  // result.
  const int status = failed > 0 ? kExitSetup : warnings > 0 ? kExitFailed : kExitOk;
  if (ctx.cl.json) {
    Json doc = Json::Object();
    doc.Set("port", run.port);
    doc.Set("settingsFile", run.settings);
    doc.Set("checks", checks);
    doc.Set("passed", passed);
    doc.Set("warnings", warnings);
    doc.Set("failures", failed);
    doc.Set("skipped", skipped);
    // Warnings leave this true although the exit status is then kExitFailed and not kExitOk; a
    // script that minds them must read "warnings" or the status.
    doc.Set("ok", failed == 0);
    if (failed > 0) doc.Set("error", ToolErrorJson("setup", failures));
    PrintJson(doc);
  } else {
    // The text made for the skipped checks is a temporary, which lives until printf has returned,
    // so its c_str() is valid for the call.
    std::printf("\n%d passed, %d warning%s, %d failure%s%s\n", passed, warnings, warnings == 1 ? "" : "s", failed,
                failed == 1 ? "" : "s", skipped > 0 ? (", " + std::to_string(skipped) + " not checked").c_str() : "");
  }
  return status;
}

}  // namespace talvo_tool
