// talvo: the command-line tool on the library's exports.
#include <signal.h>

#include <cstdio>

#include "command_line.h"
#include "verbs.h"
#include "help.h"
#include "progress.h"

using namespace talvo_tool;

int main(int argc, char** argv) {
  Context ctx;
  CommandLine& cl = ctx.cl;
  bool help = false;
  std::string why;
  if (!ParseCommandLine(argc, argv, &cl, &help, &why)) return Usage(why);
  if (cl.version) {
    std::fputs(kVersionText, stdout);
    return kExitOk;
  }

  std::string command = cl.words.empty() ? "" : cl.words[0];
  if (command == "help") {
    help = true;
    command = cl.words.size() > 1 ? cl.words[1] : "";
  }
  if (command.empty()) {
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? kExitOk : kExitUsage;
  }
  const CommandHelp* c = FindCommand(command);
  if (!c) return Usage("unknown command \"" + command + "\"");
  if (help) {
    std::fputs(c->text, stdout);
    return kExitOk;
  }
  for (const auto& [name, value] : cl.options) {
    (void)value;
    if (!c->options.count(name)) return Usage("--" + name + " is not an option of " + command);
  }
  if (command == "demo") cl.emulate = true;
  if (!cl.emulate && (!cl.emulator.log_file.empty() || cl.emulator.hex_log || cl.emulator.delayed_log))
    return Usage("--log, --hex-log and --delayed-log go with --emulate (else set DXLOG in the settings file)");

  Progress::Configure(cl.progress);
  // Output to a reader that went away fails quietly; the tool still ends
  // its session with the box and stops the emulator.
#ifdef SIGPIPE
  signal(SIGPIPE, SIG_IGN);
#endif

  // Commands that need no box at all do not start the emulator.
  // The runner of several boxes leaves the library to its children.
  const bool boxless = command == "errors" || command == "log" || command == "exports" || command == "ports" ||
                       (command == "run" && cl.Has("boxes"));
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
    if (!ctx.emulator.Start(cl.emulator, &err)) {
      std::fprintf(stderr, "talvo: %s\n", err.c_str());
      return kExitSetup;
    }
    ctx.emulating = true;
  }

  // The language file for this run.  The library reads its settings at the
  // first call that needs them and would then replace an earlier choice, so
  // they are read first.
  if (!cl.language.empty() && !(command == "settings" && cl.Has("persist")) && !boxless) {
    std::vector<Output> o;
    ctx.session.Call("GetComSettings", {}, &o);
    if (!ctx.session.Call("SetLanguage", {cl.language, "0"})) return kExitFailed;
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
  else if (command == "exports") rc = CmdExports(ctx);
  else if (command == "ports") rc = CmdPorts(ctx);
  else if (command == "demo") rc = RunDemo(ctx);
  ctx.emulator.Stop();
  return rc;
}
