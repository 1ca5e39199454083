// talvo: the command-line tool on the library's exports.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "decode.h"
#include "exports.h"
#include "progress.h"
#include "talvo.h"
#include "tool.h"

namespace talvo_tool {
namespace {

// ---- help -------------------------------------------------------------------

const char kUsage[] =
    "usage: talvo [options] COMMAND [arguments]\n"
    "\n"
    "Talks to a TALVO box through the tlv32225 library, or to the built-in\n"
    "emulator with --emulate.\n"
    "\n"
    "Commands:\n"
    "  info                 log in and show identity, driver version, self test, status, user id\n"
    "  status               log in and show the system status, self test and supply state\n"
    "  measure              log in and show the voltage, current, line and low-impedance readings\n"
    "  set NAME VALUE...    call a Set export, e.g. talvo set OutputVoltage 200\n"
    "  get NAME [ARGS...]   call a Get export and show its outputs, e.g. talvo get SystemStatus\n"
    "  settings             show, and with options change, the port, rate, switch and language\n"
    "  errors [CODE...]     show the texts of error codes (all codes without arguments)\n"
    "  run FILE|-           run a script of export calls, one a line\n"
    "  log decode FILE|-    decode a diagnostic log into frames, replies and errors\n"
    "  demo                 a guided tour on the emulator, ending with the decoded traffic\n"
    "  exports              list every export the tool can call, with its arguments\n"
    "  help [COMMAND]       this text, or the help of one command (also COMMAND --help)\n"
    "\n"
    "Options (anywhere on the line):\n"
    "  --emulate            start the box emulator on a pseudo-terminal and use it as COM1,\n"
    "                       with a settings file of its own in a temporary folder\n"
    "  --emulate-KNOB[=V]   pass --KNOB [V] to the emulator, e.g. --emulate-rate 1200\n"
    "                       (see talvo-box --help for its knobs)\n"
    "  --emulator PATH      the emulator program (default: talvo-box beside talvo)\n"
    "  --emulate-show       let the emulator write its own output to standard error\n"
    "  --log FILE           with --emulate: the library's diagnostic log goes to FILE\n"
    "  --hex-log            with --log: traffic bytes in hexadecimal\n"
    "  --delayed-log        with --log: the library's delayed (memory ring) log\n"
    "  --id N               the login id (default 1)\n"
    "  --language FILE      the language file for this run (as SetLanguage FILE 0)\n"
    "  --json               machine-readable output on standard output\n"
    "  --no-progress        no waiting line on standard error during long calls\n"
    "  --help, -h           help\n"
    "\n"
    "Exit status: 0 success, 1 a call failed (the export, its code and text are\n"
    "printed), 2 a usage error, 3 the emulator or a file could not be used.\n";

struct CommandHelp {
  const char* name;
  const char* text;
  std::set<std::string> options;  // its own options
};

const std::vector<CommandHelp> kCommands = {
    {"info",
     "usage: talvo info\n\n"
     "Logs in (finding the box's rate when needed) and shows the port and rate in\n"
     "use, the four system id texts, the driver version, the self test, the system\n"
     "status and the user id; then logs out.  --json gives the same as one object.\n",
     {}},
    {"status",
     "usage: talvo status\n\n"
     "Logs in and shows the system status, the self-test bytes, and whether the\n"
     "programmable supply is enabled with its value; then logs out.\n",
     {}},
    {"measure",
     "usage: talvo measure [--lowimp N]\n\n"
     "Logs in and shows the raw readings of the box: IO voltage (3 bytes), IO\n"
     "current (2 bytes), input data lines, logic IO current, pin 6 current, and\n"
     "the first low-impedance readings of pins 3 and 4 (argument N, default 0).\n",
     {"lowimp"}},
    {"set",
     "usage: talvo set NAME VALUE...\n\n"
     "Calls the export SetNAME (the prefix Set may be given or left out) with the\n"
     "values, logging in first when it is a device command, e.g.\n"
     "  talvo set OutputVoltage 200\n"
     "  talvo set TalvoUserID ABC123\n"
     "  talvo set ComSettings COM1,9600 0\n"
     "Each run of the tool is a session of its own; to keep state across calls,\n"
     "use talvo run.  talvo exports lists the arguments of every export.\n",
     {}},
    {"get",
     "usage: talvo get NAME [ARGS...]\n\n"
     "Calls the export GetNAME (prefix optional) and shows its outputs, e.g.\n"
     "  talvo get SystemStatus\n"
     "  talvo get MeasuredIOVoltageValue\n"
     "  talvo get FirstLowImp3 0\n",
     {}},
    {"settings",
     "usage: talvo settings [--port COMn] [--rate N] [--switch OUTn|NONE] [--mode INT|EXT|NONE]\n"
     "                      [--language FILE] [--persist]\n\n"
     "Without options shows the settings file, port, rate, switch output and mode,\n"
     "and the language file.  With options changes them through SetComSettings,\n"
     "SetSwitchSettings and SetLanguage; --persist writes the new values into the\n"
     "settings file, else they last for this run only.  A new port or rate\n"
     "connects to the box at once (as SetComSettings does), so the box must answer.\n",
     {"port", "rate", "switch", "mode", "persist"}},
    {"errors",
     "usage: talvo errors [CODE...]\n\n"
     "Shows the text of each code (0 to 255) from the language file in use, or of\n"
     "every code when none is given.  --language FILE shows another language.\n",
     {}},
    {"run",
     "usage: talvo run [--no-login] FILE|-\n\n"
     "Runs a script of export calls, one a line: the export's name and its\n"
     "arguments separated by blanks, e.g.\n"
     "  SetOutputVoltage 200\n"
     "  GetMeasuredIOVoltageValue\n"
     "  SetTalvoUserID \"AB 12\"\n"
     "  SetOutputBitStream 1 515 1029 6 12 ABC0\n"
     "Integers are decimal or 0x hexadecimal, texts may be quoted, byte blocks are\n"
     "hexadecimal; outputs are not given, they are printed.  '#' starts a comment.\n"
     "The tool logs in first (unless --no-login) and out at the end.  The script\n"
     "stops at the first call that fails, with the export, the code and its text,\n"
     "and the tool exits with status 1.  '-' reads the script from standard input.\n",
     {"no-login"}},
    {"log",
     "usage: talvo log decode [--full] FILE|-\n\n"
     "Reads a diagnostic log of the library (raw or hexadecimal, direct or\n"
     "delayed) and prints one line per element:\n"
     "  ==  a process loaded the library (the banner)\n"
     "  >>  a frame sent: the export and its arguments, checksum, bytes\n"
     "  <<  a reply: what it means to the library, checksum, bytes\n"
     "  ??  stray input read outside a reply\n"
     "  ~~  a failed write and the retransmission of the frame\n"
     "  !!  an error code the library stored, with its text\n"
     "  ..  bytes the decoder could not place\n"
     "--full shows every byte of long frames; --json gives the items as JSON.\n",
     {"full"}},
    {"demo",
     "usage: talvo demo\n\n"
     "A guided tour on the emulator (implies --emulate): login with a rate search,\n"
     "identity, supply settings with readbacks, a bitstream out and back in with a\n"
     "comparison, a learned and executed command sequence, an error and its text,\n"
     "logout, and the decoded traffic of the whole session.\n",
     {}},
    {"exports", "usage: talvo exports\n\nLists every export the tool can call, by family, with its arguments.\n", {}},
    {"help", "usage: talvo help [COMMAND]\n", {}},
};

const CommandHelp* FindCommand(const std::string& name) {
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "talvo: %s\n(talvo --help tells more)\n", why.c_str());
  return kExitUsage;
}

// ---- the command line -------------------------------------------------------

// Emulator knobs that take a value (--emulate-NAME VALUE).
const std::set<std::string> kValuedKnobs = {"rate",          "max-rate",       "fail-rate-changes", "ping-rates",
                                            "ascii-refuse",  "self-test",      "id1",               "id2",
                                            "id3",           "id4",            "user-id",           "hi-response-us",
                                            "processing-us", "target",         "refuse",            "stray",
                                            "extra-delay-ms", "silent-from",   "refuse-ping",       "log"};
const std::set<std::string> kValuedOptions = {"emulator", "log", "id", "language", "port", "rate", "switch", "mode",
                                              "lowimp"};
const std::set<std::string> kGlobalFlags = {"json", "emulate", "no-progress", "help", "hex-log", "delayed-log",
                                            "emulate-show"};

bool ParseCommandLine(int argc, char** argv, CommandLine* cl, bool* help, std::string* why) {
  bool only_words = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (only_words || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
      cl->words.push_back(a);
      continue;
    }
    if (a == "--") {
      only_words = true;
      continue;
    }
    if (a == "-h") a = "--help";
    std::string name = a.substr(2), value;
    const size_t eq = name.find('=');
    const bool has_eq = eq != std::string::npos;
    if (has_eq) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name.rfind("emulate-", 0) == 0 && name != "emulate-show") {
      const std::string knob = name.substr(8);
      if (knob.empty()) {
        *why = "--emulate- needs a knob name";
        return false;
      }
      cl->emulate = true;
      cl->emulator.knobs.push_back("--" + knob);
      if (has_eq) {
        cl->emulator.knobs.push_back(value);
      } else if (kValuedKnobs.count(knob)) {
        if (i + 1 >= argc) {
          *why = "--emulate-" + knob + " needs a value";
          return false;
        }
        cl->emulator.knobs.push_back(argv[++i]);
      }
      continue;
    }
    if (kValuedOptions.count(name)) {
      if (!has_eq) {
        if (i + 1 >= argc) {
          *why = "--" + name + " needs a value";
          return false;
        }
        value = argv[++i];
      }
      if (name == "emulator") {
        cl->emulator.program = value;
      } else if (name == "log") {
        cl->emulator.log_file = value;
      } else if (name == "id") {
        long long id = 0;
        if (!ParseInt(value, &id)) {
          *why = "--id needs an integer";
          return false;
        }
        cl->id = static_cast<int>(id);
      } else if (name == "language") {
        cl->language = value;
      } else {
        cl->options[name] = value;
      }
      continue;
    }
    if (has_eq) {
      *why = "--" + name + " takes no value";
      return false;
    }
    if (name == "json") cl->json = true;
    else if (name == "emulate") cl->emulate = true;
    else if (name == "no-progress") cl->progress = false;
    else if (name == "help") *help = true;
    else if (name == "hex-log") cl->emulator.hex_log = true;
    else if (name == "delayed-log") cl->emulator.delayed_log = true;
    else if (name == "emulate-show") cl->emulator.show_box = true;
    else cl->options[name] = "";
  }
  return true;
}

// ---- output helpers -----------------------------------------------------------

std::string Joined(const std::vector<Output>& out) {
  std::string s;
  for (const auto& o : out) s += (s.empty() ? "" : "  ") + o.name + "=" + o.v.Show();
  return s;
}

const Output* Find(const std::vector<Output>& out, const std::string& name) {
  for (const auto& o : out)
    if (o.name == name) return &o;
  return nullptr;
}

std::string Indented(const std::string& text, size_t indent) {
  std::string s;
  for (char c : text) {
    s += c;
    if (c == '\n') s.append(indent, ' ');
  }
  return s;
}

// Ends a command: logs out, and reports a failure as JSON when asked.
int Finish(Context& ctx, Json* doc) {
  ctx.session.LogoutIfNeeded();
  if (ctx.session.failed) {
    if (doc && ctx.cl.json) {
      doc->Set("ok", false);
      doc->Set("error", FailureJson(ctx.session.failure));
      PrintJson(*doc);
    }
    return ctx.session.failure.code < 0 ? kExitUsage : kExitFailed;
  }
  if (doc && ctx.cl.json) {
    doc->Set("ok", true);
    PrintJson(*doc);
  }
  return kExitOk;
}

// ---- the commands -----------------------------------------------------------

int CmdInfo(Context& ctx) {
  Session& s = ctx.session;
  Json doc = Json::Object();
  std::vector<Output> o;
  if (!s.EnsureLogin(ctx.cl.id)) return Finish(ctx, &doc);
  if (s.Call("GetComSettings", {}, &o)) {
    const std::string cs = Find(o, "settings")->v.s;
    const size_t comma = cs.find(',');
    doc.Set("port", cs.substr(0, comma));
    doc.Set("rate", comma == std::string::npos ? 0 : std::atoi(cs.c_str() + comma + 1));
    if (!ctx.cl.json) PrintField("Port", cs.substr(0, comma) + " at " + cs.substr(comma + 1) + " baud");
  }
  if (!s.Call("GetSystemID", {}, &o)) return Finish(ctx, &doc);
  {
    Json id = Json::Array();
    std::string shown;
    for (const char* k : {"s1", "s2", "s3", "s4"}) {
      id.Push(Find(o, k)->v.s);
      shown += (shown.empty() ? "" : "  ") + Find(o, k)->v.Show();
    }
    doc.Set("systemId", id);
    doc.Set("driverVersion", Find(o, "driverVersion")->v.s);
    if (!ctx.cl.json) {
      PrintField("System id", shown);
      PrintField("Driver version", Find(o, "driverVersion")->v.s);
    }
  }
  if (!s.Call("GetSelfTestStatus", {}, &o)) return Finish(ctx, &doc);
  {
    const auto& b = Find(o, "result")->v.b;
    const bool passed = b[0] == 0 && b[1] == 0 && b[2] == 0;
    doc.Set("selfTest", Json::Bytes(b));
    doc.Set("selfTestPassed", passed);
    if (!ctx.cl.json) PrintField("Self test", HexBytes(b) + (passed ? " (passed)" : " (failed)"));
  }
  if (!s.Call("GetSystemStatus", {}, &o)) return Finish(ctx, &doc);
  doc.Set("systemStatus", Find(o, "status")->v.i);
  if (!ctx.cl.json) PrintField("System status", std::to_string(Find(o, "status")->v.i));
  if (!s.Call("GetTalvoUserID", {}, &o)) return Finish(ctx, &doc);
  doc.Set("userId", Find(o, "id")->v.s);
  if (!ctx.cl.json) PrintField("User id", Find(o, "id")->v.Show());
  return Finish(ctx, &doc);
}

// Calls a list of reading exports and shows each output under a label.
struct Reading {
  const char* label;
  const char* export_name;
  std::vector<std::string> args;
  const char* key;  // JSON key
};

int ShowReadings(Context& ctx, const std::vector<Reading>& list) {
  Session& s = ctx.session;
  Json doc = Json::Object();
  if (!s.EnsureLogin(ctx.cl.id)) return Finish(ctx, &doc);
  for (const Reading& r : list) {
    std::vector<Output> o;
    if (!s.Call(r.export_name, r.args, &o)) return Finish(ctx, &doc);
    const Value& v = o.front().v;
    if (v.kind == Value::Kind::Bytes) doc.Set(r.key, Json::Bytes(v.b));
    else doc.Set(r.key, v.i);
    if (!ctx.cl.json) {
      std::string shown = v.Show();
      if (v.kind == Value::Kind::Int && std::string(r.key) == "inputDataLines") {
        char bits[16];
        for (int i = 0; i < 8; ++i) bits[i] = (v.i >> (7 - i)) & 1 ? '1' : '0';
        bits[8] = 0;
        char t[48];
        std::snprintf(t, sizeof t, "0x%02llX (%s)", v.i, bits);
        shown = t;
      }
      PrintField(r.label, shown);
    }
  }
  return Finish(ctx, &doc);
}

int CmdStatus(Context& ctx) {
  return ShowReadings(ctx, {{"System status", "GetSystemStatus", {}, "systemStatus"},
                            {"Self test", "GetSelfTestStatus", {}, "selfTest"},
                            {"Prog. supply on", "GetEnableProgVoltageSupply", {}, "progSupplyEnabled"},
                            {"Prog. supply", "GetProgrammableVoltageSupply", {}, "progSupply"}});
}

int CmdMeasure(Context& ctx) {
  const std::string n = ctx.cl.Get("lowimp", "0");
  long long v = 0;
  if (!ParseInt(n, &v)) return Usage("--lowimp needs an integer");
  return ShowReadings(ctx, {{"IO voltage", "GetMeasuredIOVoltageValue", {}, "ioVoltage"},
                            {"IO current", "GetMeasuredIOCurrentValue", {}, "ioCurrent"},
                            {"Input data lines", "GetInputDataLines", {}, "inputDataLines"},
                            {"Logic IO current", "GetLogicIOCurrentData", {}, "logicIOCurrent"},
                            {"Pin 6 current", "GetMeasuredPin6CurrentValue", {}, "pin6Current"},
                            {"First low imp. 3", "GetFirstLowImp3", {n}, "firstLowImp3"},
                            {"First low imp. 4", "GetFirstLowImp4", {n}, "firstLowImp4"}});
}

// set and get: one export by its name without the prefix.
int CmdSetGet(Context& ctx, const std::string& prefix) {
  if (ctx.cl.words.size() < 2) return Usage(prefix == "Set" ? "set needs NAME and values" : "get needs NAME");
  std::string name = ctx.cl.words[1];
  const ExportDef* e = FindExport(name);
  if (!e || std::string(e->name).rfind(prefix, 0) != 0) e = FindExport(prefix + name);
  if (!e) return Usage("no export " + prefix + name + " (talvo exports lists them)");
  if (std::string(e->name).rfind(prefix, 0) != 0)
    return Usage(std::string(e->name) + " is not a " + prefix + " export; use talvo run for it");
  const std::vector<std::string> words(ctx.cl.words.begin() + 2, ctx.cl.words.end());
  std::vector<Arg> args;
  std::string why;
  if (!ParseArgs(*e, words, &args, &why)) return Usage(why);

  Session& s = ctx.session;
  Json doc = Json::Object();
  doc.Set("export", e->name);
  Json a = Json::Array();
  for (const auto& w : words) a.Push(w);
  doc.Set("args", a);
  if (e->device && !s.EnsureLogin(ctx.cl.id)) return Finish(ctx, &doc);
  std::vector<Output> o;
  long long r = 0;
  if (!s.Call(*e, args, &o, &r)) return Finish(ctx, &doc);
  doc.Set("result", r);
  doc.Set("outputs", OutputsJson(o));
  if (!ctx.cl.json) {
    std::string line = e->name;
    for (const auto& w : words) line += " " + w;
    if (o.empty()) {
      std::printf("%s: ok\n", line.c_str());
    } else {
      for (const auto& x : o) PrintField(x.name, x.v.kind == Value::Kind::Text ? x.v.s : x.v.Show());
    }
  }
  return Finish(ctx, &doc);
}

int CmdSettings(Context& ctx) {
  Session& s = ctx.session;
  const CommandLine& cl = ctx.cl;
  const int persist = cl.Has("persist") ? 1 : 0;
  const std::string p = persist ? "1" : "0";
  Json doc = Json::Object();
  Json changed = Json::Array();
  std::vector<Output> o;

  if (!cl.language.empty()) changed.Push("language");  // applied before every command
  if (cl.language.empty() && persist && !cl.Has("port") && !cl.Has("rate") && !cl.Has("switch") && !cl.Has("mode"))
    return Usage("--persist needs a change (--port, --rate, --switch, --mode or --language)");
  if (!cl.language.empty() && persist && !s.Call("SetLanguage", {cl.language, "1"})) return Finish(ctx, &doc);
  if (cl.Has("switch") || cl.Has("mode")) {
    if (!s.Call("GetSwitchSettings", {}, &o)) return Finish(ctx, &doc);
    const std::string port = cl.Get("switch", Find(o, "port")->v.s), mode = cl.Get("mode", Find(o, "mode")->v.s);
    if (!s.Call("SetSwitchSettings", {port, mode, p})) return Finish(ctx, &doc);
    changed.Push("switch");
  }
  if (cl.Has("port") || cl.Has("rate")) {
    if (!s.Call("GetComSettings", {}, &o)) return Finish(ctx, &doc);
    const std::string cs = Find(o, "settings")->v.s;
    const size_t comma = cs.find(',');
    const std::string port = cl.Get("port", cs.substr(0, comma));
    const std::string rate = cl.Get("rate", comma == std::string::npos ? "" : cs.substr(comma + 1));
    if (!s.Call("SetComSettings", {port + "," + rate, p})) return Finish(ctx, &doc);
    changed.Push("com");
  }

  // What is in effect now.  GetLanguage reads the settings file again, so it
  // comes last: the port and switch shown are the ones in use.
  if (!s.Call("GetComSettings", {}, &o)) return Finish(ctx, &doc);
  const std::string cs = Find(o, "settings")->v.s;
  const size_t comma = cs.find(',');
  if (!s.Call("GetSwitchSettings", {}, &o)) return Finish(ctx, &doc);
  const std::string sw = Find(o, "port")->v.s, mode = Find(o, "mode")->v.s;
  std::string language = cl.language;
  if (language.empty() || persist) {
    if (!s.Call("GetLanguage", {}, &o)) return Finish(ctx, &doc);
    language = Find(o, "file")->v.s;
  }
  doc.Set("settingsFile", SettingsFilePath());
  doc.Set("port", cs.substr(0, comma));
  doc.Set("rate", comma == std::string::npos ? 0 : std::atoi(cs.c_str() + comma + 1));
  doc.Set("switchPort", sw);
  doc.Set("switchMode", mode);
  doc.Set("language", language);
  doc.Set("changed", changed);
  doc.Set("persisted", persist == 1 && !changed.Empty());
  if (!cl.json) {
    PrintField("Settings file", SettingsFilePath());
    PrintField("Port", cs.substr(0, comma));
    PrintField("Rate", comma == std::string::npos ? "?" : cs.substr(comma + 1));
    PrintField("Switch output", sw);
    PrintField("Switch mode", mode);
    PrintField("Language file", language);
    if (!changed.Empty())
      std::printf(persist ? "(written into the settings file)\n" : "(for this run only; --persist keeps it)\n");
  }
  return Finish(ctx, &doc);
}

int CmdErrors(Context& ctx) {
  std::vector<int> codes;
  for (size_t i = 1; i < ctx.cl.words.size(); ++i) {
    long long c = 0;
    if (!ParseInt(ctx.cl.words[i], &c) || c < 0 || c > 255)
      return Usage("an error code is a number from 0 to 255, not \"" + ctx.cl.words[i] + "\"");
    codes.push_back(static_cast<int>(c));
  }
  if (codes.empty())
    for (int c = 0; c < 256; ++c) codes.push_back(c);
  Json list = Json::Array();
  for (int c : codes) {
    const std::string t = ErrorText(c);
    // The text of 253 puts the library back on its default language file;
    // the one chosen for this run is chosen again.
    if (c == 253 && !ctx.cl.language.empty()) SetLanguage(ctx.cl.language.c_str(), 0);
    Json j = Json::Object();
    j.Set("code", c);
    j.Set("text", t);
    list.Push(j);
    if (!ctx.cl.json) std::printf("%3d  %s\n", c, Indented(t, 5).c_str());
  }
  if (ctx.cl.json) PrintJson(list);
  return kExitOk;
}

// ---- run --------------------------------------------------------------------

// Splits a script line into words: blanks separate, double quotes group
// (with \" \\ \r \n \t \xHH inside), '#' outside quotes starts a comment.
bool SplitLine(const std::string& line, std::vector<std::string>* words, std::string* why) {
  words->clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string w;
    if (line[i] == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char c = line[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < line.size()) {
          const char e = line[i++];
          switch (e) {
            case 'r': c = '\r'; break;
            case 'n': c = '\n'; break;
            case 't': c = '\t'; break;
            case 'x':
              if (i + 2 <= line.size() && std::isxdigit(static_cast<unsigned char>(line[i])) &&
                  std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
                c = static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
                i += 2;
              }
              break;
            default: c = e;
          }
        }
        w += c;
      }
      if (!closed) {
        *why = "a quote is not closed";
        return false;
      }
    } else {
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) w += line[i++];
    }
    words->push_back(w);
  }
  return true;
}

int CmdRun(Context& ctx) {
  if (ctx.cl.words.size() != 2) return Usage("run needs one script file (or - for standard input)");
  const std::string path = ctx.cl.words[1];
  std::string text;
  if (path == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    text = ss.str();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "talvo: cannot read %s\n", path.c_str());
      return kExitSetup;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }

  struct Line {
    int number;
    const ExportDef* e;
    std::vector<std::string> words;
    std::vector<Arg> args;
  };
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  while (std::getline(in, raw)) {
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    std::vector<std::string> w;
    std::string why;
    if (!SplitLine(raw, &w, &why)) return Usage(path + ":" + std::to_string(number) + ": " + why);
    if (w.empty()) continue;
    Line l{number, FindExport(w[0]), {w.begin() + 1, w.end()}, {}};
    if (!l.e) return Usage(path + ":" + std::to_string(number) + ": no export is called " + w[0]);
    if (!ParseArgs(*l.e, l.words, &l.args, &why)) return Usage(path + ":" + std::to_string(number) + ": " + why);
    lines.push_back(std::move(l));
  }

  Session& s = ctx.session;
  Json doc = Json::Object();
  Json calls = Json::Array();
  auto show = [&](int line, const std::string& call, bool ok, const std::vector<Output>& o, long long r,
                  const ExportDef& e) {
    Json j = Json::Object();
    j.Set("line", line);
    j.Set("call", call);
    j.Set("result", r);
    j.Set("ok", ok);
    if (!o.empty()) j.Set("outputs", OutputsJson(o));
    if (!ok) j.Set("error", FailureJson(s.failure));
    calls.Push(j);
    if (ctx.cl.json) return;
    std::string res = ok ? "ok" : "FAILED";
    if (e.result == Result::Flag) res = std::to_string(r);
    if (e.result == Result::NonZero && ok) res = "ok (" + std::to_string(r) + ")";
    std::printf("%3d  %-40s %s%s%s\n", line, call.c_str(), res.c_str(), o.empty() ? "" : "  ", Joined(o).c_str());
    std::fflush(stdout);
  };

  if (!ctx.cl.Has("no-login")) {
    std::vector<Output> o;
    long long r = 0;
    const bool ok = s.Call("Login", {std::to_string(ctx.cl.id)}, &o, &r);
    show(0, "Login " + std::to_string(ctx.cl.id), ok, o, r, *FindExport("Login"));
    if (!ok) {
      doc.Set("calls", calls);
      return Finish(ctx, &doc);
    }
  }
  for (const Line& l : lines) {
    std::vector<Output> o;
    long long r = 0;
    std::string call = l.e->name;
    for (const auto& w : l.words) call += " " + (w.find(' ') != std::string::npos || w.empty() ? "\"" + w + "\"" : w);
    std::fflush(stdout);
    const bool ok = s.Call(*l.e, l.args, &o, &r);
    show(l.number, call, ok, o, r, *l.e);
    if (!ok) {
      if (!ctx.cl.json) std::fprintf(stderr, "talvo: the script stopped at line %d\n", l.number);
      doc.Set("stoppedAt", l.number);
      break;
    }
  }
  doc.Set("calls", calls);
  return Finish(ctx, &doc);
}

int CmdExports(Context& ctx) {
  Json list = Json::Array();
  std::string family;
  for (const auto& e : Exports()) {
    Json j = Json::Object();
    j.Set("name", e.name);
    j.Set("family", e.family);
    Json ps = Json::Array();
    for (const auto& p : ParamNames(e)) ps.Push(p);
    j.Set("params", ps);
    j.Set("needsLogin", e.device);
    list.Push(j);
    if (ctx.cl.json) continue;
    if (family != e.family) {
      std::printf("%s%s:\n", family.empty() ? "" : "\n", e.family);
      family = e.family;
    }
    std::string params;
    for (const auto& p : ParamNames(e)) params += " " + p;
    const std::string spec = e.params;
    if (spec.find(":hex") != std::string::npos) params += "   (blocks in hexadecimal)";
    std::printf("  %s%s\n", e.name, params.c_str());
  }
  if (ctx.cl.json) PrintJson(list);
  return kExitOk;
}

int CmdLog(Context& ctx) {
  if (ctx.cl.words.size() != 3 || ctx.cl.words[1] != "decode") return Usage("usage: talvo log decode FILE|-");
  return DecodeFile(ctx, ctx.cl.words[2], ctx.cl.Has("full"), ctx.cl.json);
}

}  // namespace

void PrintJson(const Json& j) {
  std::fputs(j.Dump().c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintField(const std::string& label, const std::string& value) {
  std::printf("%-18s %s\n", (label + ":").c_str(), value.c_str());
}

int DecodeFile(Context& ctx, const std::string& path, bool full, bool json, const std::string& indent) {
  std::vector<unsigned char> bytes;
  if (path == "-") {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    const std::string t = ss.str();
    bytes.assign(t.begin(), t.end());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "talvo: cannot read %s\n", path.c_str());
      return kExitSetup;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  (void)ctx;
  const std::vector<LogItem> items = DecodeLog(bytes);
  DecodeFormat f;
  f.full_bytes = full;
  f.text = [](int code) {
    // The library's text of 253 names the language file in use as the one
    // that failed; in a decoded log that would name the wrong file.
    if (code == 253) return std::string("a language file that does not exist was chosen");
    return ErrorText(code);
  };
  if (json) {
    Json doc = Json::Object();
    doc.Set("file", path);
    Json list = Json::Array();
    int frames = 0, replies = 0, errors = 0, retransmissions = 0, stray = 0, bad_sums = 0, unparsed = 0;
    for (const auto& it : items) {
      list.Push(ToJson(it, f));
      frames += it.kind == LogItem::Kind::Frame;
      replies += it.kind == LogItem::Kind::Reply;
      errors += it.kind == LogItem::Kind::Error;
      retransmissions += it.kind == LogItem::Kind::Retransmit;
      stray += it.kind == LogItem::Kind::Stray;
      unparsed += it.kind == LogItem::Kind::Unparsed;
      bad_sums += it.sum_ok == 0;
    }
    Json sum = Json::Object();
    sum.Set("frames", frames);
    sum.Set("replies", replies);
    sum.Set("errors", errors);
    sum.Set("retransmissions", retransmissions);
    sum.Set("stray", stray);
    sum.Set("wrongChecksums", bad_sums);
    sum.Set("unparsed", unparsed);
    doc.Set("summary", sum);
    doc.Set("items", list);
    PrintJson(doc);
  } else {
    for (const auto& it : items) std::printf("%s%s\n", indent.c_str(), FormatLine(it, f).c_str());
    std::fflush(stdout);
  }
  return kExitOk;
}

}  // namespace talvo_tool

using namespace talvo_tool;

int main(int argc, char** argv) {
  Context ctx;
  CommandLine& cl = ctx.cl;
  bool help = false;
  std::string why;
  if (!ParseCommandLine(argc, argv, &cl, &help, &why)) return Usage(why);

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
  signal(SIGPIPE, SIG_IGN);

  // Commands that need no box at all do not start the emulator.
  const bool boxless = command == "errors" || command == "log" || command == "exports";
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
  if (!cl.language.empty() && !(command == "settings" && cl.Has("persist"))) {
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
  else if (command == "run") rc = CmdRun(ctx);
  else if (command == "log") rc = CmdLog(ctx);
  else if (command == "exports") rc = CmdExports(ctx);
  else if (command == "demo") rc = RunDemo(ctx);
  ctx.emulator.Stop();
  return rc;
}
