// talvo: the command-line tool on the library's exports.
#include <signal.h>

#include <cstdio>

#include "command_line.h"
#include "verbs.h"
#include "help.h"
#include "progress.h"

using namespace talvo_tool;

namespace {

// The most words each command takes after its name (-1: any number); the
// commands check what they take, this only refuses what they would ignore.
const struct {
  const char* command;
  int most;
} kMostWords[] = {{"info", 0},    {"status", 0}, {"measure", 0}, {"settings", 0}, {"demo", 0}, {"exports", 0},
                  {"run", 1},     {"log", 2},    {"ports", 2},   {"set", -1},     {"get", -1}, {"errors", -1}};

// The first word beyond what the command takes, quoted; "" when none.
std::string ExtraWords(const std::string& command, const std::vector<std::string>& words) {
  for (const auto& m : kMostWords)
    if (command == m.command && m.most >= 0 && words.size() > static_cast<size_t>(m.most) + 1)
      return "\"" + words[static_cast<size_t>(m.most) + 1] + "\"";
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
    if (!AnyCommandHasOption(name)) return Usage("unknown option --" + name);
  }
  if (command.empty() && !help) {
    if (cl.json) return Usage("a command is needed");
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const CommandHelp* c = command.empty() ? nullptr : FindCommand(command);
  if (!command.empty() && !c) return Usage("unknown command \"" + command + "\"");
  if (help) {
    const char* text = c ? c->text : kUsage;
    if (cl.json) {
      Json doc = Json::Object();
      doc.Set("command", c ? Json(command) : Json());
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
    if (!c->options.count(name)) return Usage("--" + name + " is not an option of " + command);
  }
  if (const std::string extra = ExtraWords(command, cl.words); !extra.empty())
    return Usage(command + " takes no argument " + extra);
  if (command == "demo" && cl.json) return Usage("demo is a guided tour for people: it has no --json form");
  if (command == "demo") cl.emulate = true;
  if (!cl.emulate && (!cl.emulator.log_file.empty() || cl.emulator.hex_log || cl.emulator.delayed_log))
    return Usage("--log, --hex-log and --delayed-log go with --emulate (else set DXLOG in the settings file)");

  if (cl.capture_append && cl.capture.empty()) return Usage("--capture-append goes with --capture FILE");
  // The library reads these when it opens a port.
  if (!cl.capture.empty()) SetCaptureEnvironment(cl.capture, cl.capture_append);

  Progress::Configure(cl.progress);
  // Output to a reader that went away fails quietly; the tool still ends
  // its session with the box and stops the emulator.
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);
#endif

  // Commands that need no box at all do not start the emulator.
  // The runner of several boxes leaves the library to its children.
  const bool boxless = command == "errors" || command == "log" || command == "exports" || command == "ports" ||
                       command == "trace" || (command == "run" && cl.Has("boxes"));
  if (cl.emulate && !boxless) {
    if (command == "demo") {
      // The demo decodes its own traffic: a hexadecimal log in the
      // emulator's folder unless one was asked for, and a box that starts
      // at 1200 baud so that the login has a rate to find.
      if (cl.emulator.log_file.empty()) {
        cl.emulator.log_in_folder = true;
        cl.emulator.hex_log = true;
      }
      bool rate_given = false;
      for (const auto& k : cl.emulator.knobs) rate_given = rate_given || k == "--rate";
      if (!rate_given) cl.emulator.knobs.insert(cl.emulator.knobs.begin(), {"--rate", "1200"});
    }
    std::string err;
    if (!ctx.emulator.Start(cl.emulator, &err)) return SetupError(err);
    ctx.emulating = true;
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

  int rc = kExitUsage;
  if (command == "info") rc = CmdInfo(ctx);
  else if (command == "status") rc = CmdStatus(ctx);
  else if (command == "measure") rc = CmdMeasure(ctx);
  else if (command == "set") rc = CmdSetGet(ctx, "Set");
  else if (command == "get") rc = CmdSetGet(ctx, "Get");
  else if (command == "settings") rc = CmdSettings(ctx);
  else if (command == "errors") rc = CmdErrors(ctx);
  else if (command == "run") rc = cl.Has("boxes") ? CmdRunBoxes(ctx) : CmdRun(ctx);
  else if (command == "log") rc = CmdLog(ctx);
  else if (command == "trace") rc = CmdTrace(ctx);
  else if (command == "exports") rc = CmdExports(ctx);
  else if (command == "ports") rc = CmdPorts(ctx);
  else if (command == "demo") rc = RunDemo(ctx);
  ctx.emulator.Stop();
  // A replay that met a frame the capture does not hold says which.
  if (ctx.emulating && ReplayFailed(ctx.emulator, cl.emulator)) rc = rc == kExitOk ? kExitFailed : rc;
  return rc;
}

}  // namespace
