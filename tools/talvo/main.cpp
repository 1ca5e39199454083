// talvo: the command-line tool on the library's exports.
#include <signal.h>

#include <cstdio>

#include "command_line.h"
#include "verb_table.h"
#include "verbs.h"
#include "calls/progress.h"

using namespace talvo_tool;

namespace {

// The first word beyond what the verb takes, quoted; "" when none.  The
// verbs check what they take, this only refuses what they would ignore.
std::string ExtraWords(const Verb& verb, const std::vector<std::string>& words) {
  if (verb.most_words >= 0 && words.size() > static_cast<size_t>(verb.most_words) + 1)
    return "\"" + words[static_cast<size_t>(verb.most_words) + 1] + "\"";
  return "";
}

// Whether --json is on the line (before a "--"), known before the line is
// parsed so that even a line that cannot be parsed is answered in JSON.
bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") return false;
    if (a == "--json") return true;
  }
  return false;
}

int Run(Context& ctx, int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  JsonMode(JsonAsked(argc, argv));
  Context ctx;
  const int rc = Run(ctx, argc, argv);
  EndJson(rc);
  return rc;
}

namespace {

int Run(Context& ctx, int argc, char** argv) {
  CommandLine& cl = ctx.cl;
  bool help = false;
  std::string why;
  if (!ParseCommandLine(argc, argv, &cl, &help, &why)) return Usage(why);
  if (cl.version) {
    if (cl.json) {
      Json doc = Json::Object();
      doc.Set("tool", TLV_VERSION);
      doc.Set("driver", TLV_VERSION);
      doc.Set("ok", true);
      PrintJson(doc);
      return kExitOk;
    }
    std::fputs(kVersionText, stdout);
    return kExitOk;
  }

  std::string command = cl.words.empty() ? "" : cl.words[0];
  if (command == "help") {
    help = true;
    command = cl.words.size() > 1 ? cl.words[1] : "";
  }
  // An option that no command has is named, whatever else the line holds.
  for (const auto& [name, value] : cl.options) {
    (void)value;
    if (!AnyVerbHasOption(name)) return Usage("unknown option --" + name);
  }
  if (command.empty() && !help) {
    if (cl.json) return Usage("a command is needed");
    std::fputs(UsageText().c_str(), stderr);
    return kExitUsage;
  }
  const Verb* verb = command.empty() ? nullptr : FindVerb(command);
  if (!command.empty() && !verb) {
    std::string unknown = "unknown command \"" + command + "\"";
    const std::vector<std::string> near = NearestVerbs(command);
    for (size_t i = 0; i < near.size(); ++i)
      unknown += (i == 0 ? "; did you mean \"" : i + 1 == near.size() ? " or \"" : ", \"") + near[i] + "\"";
    if (!near.empty()) unknown += "?";
    return Usage(unknown);
  }
  if (help) {
    const char* text = verb ? verb->help : UsageText().c_str();
    if (cl.json) {
      Json doc = Json::Object();
      doc.Set("command", verb ? Json(command) : Json());
      doc.Set("text", text);
      doc.Set("ok", true);
      PrintJson(doc);
    } else {
      std::fputs(text, stdout);
    }
    return kExitOk;
  }
  for (const auto& [name, value] : cl.options) {
    (void)value;
    if (!VerbHasOption(*verb, name)) return Usage("--" + name + " is not an option of " + command);
  }
  if (const std::string extra = ExtraWords(*verb, cl.words); !extra.empty())
    return Usage(command + " takes no argument " + extra);
  if (verb->prepare)
    if (const std::string refused = verb->prepare(&cl); !refused.empty()) return Usage(refused);
  if (!cl.emulate && (!cl.emulator.log_file.empty() || cl.emulator.hex_log || cl.emulator.delayed_log))
    return Usage("--log, --hex-log and --delayed-log go with --emulate (else set DXLOG in the settings file)");

  if (cl.capture_append && cl.capture.empty()) return Usage("--capture-append goes with --capture FILE");
  // The library reads these when it opens a port.
  // A capture asked for on the command line that cannot be made ends the
  // run before anything is sent (the library alone could only warn).  The
  // runner of several boxes makes its folder itself.
  if (!cl.capture.empty() && !cl.Has("boxes"))
    if (const std::string refused = CaptureRefusal(cl.capture, cl.capture_append); !refused.empty())
      return SetupError(refused);
  if (!cl.capture.empty()) SetCaptureEnvironment(cl.capture, cl.capture_append);

  Progress::Configure(cl.progress);
  // Output to a reader that went away fails quietly; the tool still ends
  // its session with the box and stops the emulator.
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);
#endif

  // The verb, or its form that one of its options chose.  Verbs that need
  // no box at all do not start the emulator; the runner of several boxes
  // leaves the library to its children.
  const bool form = verb->form.option && cl.Has(verb->form.option);
  int (*const run)(Context&) = form ? verb->form.run : verb->run;
  const bool boxless = !(form ? verb->form.needs_box : verb->needs_box);
  if (cl.emulate && !boxless) {
    std::string err;
    if (!ctx.emulator.Start(cl.emulator, &err)) return SetupError(err);
    ctx.emulating = true;
    // A call that fails because the replayed capture was left says so first.
    if (Replaying(cl.emulator))
      ctx.session.cause_of_failure = [&ctx] { return ReplayDifference(ctx.emulator.OutputSoFar()); };
  }

  // The language file for this run.  The library reads its settings at the
  // first call that needs them and would then replace an earlier choice, so
  // they are read first.
  if (!cl.language.empty() && !(command == "settings" && cl.Has("persist")) && !boxless) {
    std::vector<Output> o;
    ctx.session.Call("GetComSettings", {}, &o);
    if (!ctx.session.Call("SetLanguage", {cl.language, "0"})) {
      Json doc = Json::Object();
      return Finish(ctx, &doc);
    }
  }

  int rc = run ? run(ctx) : kExitUsage;
  ctx.emulator.Stop();
  // A replay that met a frame the capture does not hold says which.
  if (ctx.emulating && ReplayFailed(ctx.emulator, cl.emulator, !ctx.session.failure.cause.empty())) rc = rc == kExitOk ? kExitFailed : rc;
  return rc;
}

}  // namespace
