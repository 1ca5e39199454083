// The commands that call a few exports and show what they give: info,
// status, measure, set, get, settings, errors, exports.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "verbs.h"
#include "exports.h"
#include "talvo.h"

namespace talvo_tool {
namespace {

// What the system status means: the export gives 1 when the box reports no
// fault, 0 when it reports one.
std::string SystemStatusText(long long v) {
  return std::to_string(v) + (v == 1 ? " (no fault)" : v == 0 ? " (the box reports a fault)" : "");
}

// The text of 253 names the language file in use as the one that could not
// be loaded, which would be wrong here: a list shows a placeholder instead.
std::string ListedErrorText(int code) {
  std::string t = ErrorText(code);
  static const std::string kPrefix = "Could not load Language file ";
  if (code == TALVO_ERR_NO_LANGUAGE_FILE && t.rfind(kPrefix, 0) == 0) {
    const size_t end = t.find('\n');
    t.replace(kPrefix.size(), (end == std::string::npos ? t.size() : end) - kPrefix.size(), "<language file>");
  }
  return t;
}

// The entries of the [Settings] section of a settings file, by key in
// lower case (the library's keys are not case-sensitive).
std::map<std::string, std::string> SettingsEntries(const std::string& path) {
  std::map<std::string, std::string> entries;
  std::string text, why;
  if (!ReadInput(path, &text, &why)) return entries;
  auto lower = [](std::string v) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
  };
  auto trim = [](std::string v) {
    const size_t b = v.find_first_not_of(" \t\r");
    const size_t e = v.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
  };
  std::istringstream in(text);
  std::string line;
  bool settings = false;
  while (std::getline(in, line)) {
    line = trim(line);
    if (!line.empty() && line[0] == '[') {
      settings = lower(line) == "[settings]";
      continue;
    }
    const size_t eq = line.find('=');
    if (settings && eq != std::string::npos) entries.emplace(lower(trim(line.substr(0, eq))), trim(line.substr(eq + 1)));
  }
  return entries;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

int CmdInfo(Context& ctx) {
  Session& s = ctx.session;
  Json doc = Json::Object();
  std::vector<Output> o;
  if (!s.EnsureLogin(ctx.cl.id)) return Finish(ctx, &doc);
  if (s.Call("GetComSettings", {}, &o)) {
    const std::string cs = Find(o, "settings")->v.s;
    const size_t comma = cs.find(',');
    doc.Set("port", cs.substr(0, comma));
    doc.Set("rate", comma == std::string::npos ? Json() : Json(std::atoi(cs.c_str() + comma + 1)));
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
  doc.Set("systemOk", Find(o, "status")->v.i == 1);
  if (!ctx.cl.json) PrintField("System status", SystemStatusText(Find(o, "status")->v.i));
  if (!s.Call("GetTalvoUserID", {}, &o)) return Finish(ctx, &doc);
  doc.Set("userId", Find(o, "id")->v.s);
  if (!ctx.cl.json) PrintField("User id", Find(o, "id")->v.Show());
  return Finish(ctx, &doc);
}

namespace {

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
    else if (std::string(r.key) == "progSupplyEnabled") doc.Set(r.key, v.i != 0);  // a yes or no
    else doc.Set(r.key, v.i);
    const bool system_status = std::string(r.key) == "systemStatus";
    if (system_status) doc.Set("systemOk", v.i == 1);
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
      if (system_status) shown = SystemStatusText(v.i);
      PrintField(r.label, shown);
    }
  }
  return Finish(ctx, &doc);
}

}  // namespace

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
  // A value outside its documented range is refused unless --raw sends it
  // as it is (the library then sends its low bits).
  const bool raw = ctx.cl.Has("raw");
  std::string sent;
  if (!CheckRanges(*e, args, &why, raw ? &sent : nullptr)) return Usage(why);

  Session& s = ctx.session;
  Json doc = Json::Object();
  doc.Set("export", e->name);
  // The arguments as the export takes them: numbers, texts, byte blocks.
  Json a = Json::Array();
  const std::vector<ArgRange> kinds = ArgRanges(*e);
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string kind = k < kinds.size() ? kinds[k].kind : "text";
    if (kind == "int") a.Push(args[k].i);
    else if (kind == "bytes") a.Push(Json::Bytes(args[k].bytes));
    else a.Push(args[k].raw);
  }
  doc.Set("args", a);
  if (!sent.empty()) doc.Set("sent", sent);
  if (e->device && !s.EnsureLogin(ctx.cl.id)) return Finish(ctx, &doc);
  std::vector<Output> o;
  long long r = 0;
  if (!s.Call(*e, args, &o, &r)) return Finish(ctx, &doc);
  doc.Set("result", r);
  doc.Set("outputs", OutputsJson(o));
  if (!ctx.cl.json) {
    std::string line = e->name;
    for (const auto& w : words) line += " " + w;
    if (!sent.empty()) line += " (" + sent + ")";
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
  doc.Set("rate", comma == std::string::npos ? Json() : Json(std::atoi(cs.c_str() + comma + 1)));
  doc.Set("switchPort", sw);
  doc.Set("switchMode", mode);
  doc.Set("language", language);
  doc.Set("changed", changed);

  // What was to be kept is read back from the file: the library does not
  // report a settings file it could not write.
  std::string not_kept;
  if (persist == 1 && !changed.Empty()) {
    const auto entries = SettingsEntries(SettingsFilePath());
    auto expect = [&](const std::string& key, const std::string& want) {
      std::string k = key;
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto it = entries.find(k);
      const std::string got = it == entries.end() ? std::string() : it->second;
      if (SameText(got, want)) return;
      if (!not_kept.empty()) not_kept += ", ";
      not_kept += key + (it == entries.end() ? " is missing" : " is \"" + got + "\"") + ", not \"" +
                  want + "\"";
    };
    if (!cl.language.empty()) expect("LanguageWIN", cl.language);
    if (cl.Has("port") || cl.Has("rate")) {
      expect("COMPort", cs.substr(0, comma));
      expect("Baudrate", comma == std::string::npos ? "" : cs.substr(comma + 1));
    }
    if (cl.Has("switch") || cl.Has("mode")) {
      expect("SwPort", sw);
      expect("DorvaneSwitch", mode);
    }
  }
  doc.Set("persisted", persist == 1 && !changed.Empty() && not_kept.empty());
  if (!cl.json) {
    PrintField("Settings file", SettingsFilePath());
    PrintField("Port", cs.substr(0, comma));
    PrintField("Rate", comma == std::string::npos ? "?" : cs.substr(comma + 1));
    PrintField("Switch output", sw);
    PrintField("Switch mode", mode);
    PrintField("Language file", language);
    if (!changed.Empty() && not_kept.empty())
      std::printf(persist ? "(written into the settings file)\n" : "(for this run only; --persist keeps it)\n");
  }
  if (!not_kept.empty()) {
    const std::string text = "the settings file " + SettingsFilePath() + " was not changed (" + not_kept +
                             "); the change holds for this run only";
    std::fprintf(stderr, "talvo: %s\n", text.c_str());
    ctx.session.LogoutIfNeeded();
    if (cl.json) {
      doc.Set("ok", false);
      doc.Set("error", ToolErrorJson("setup", text));
      PrintJson(doc);
    }
    return kExitSetup;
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
    const std::string t = ListedErrorText(c);
    // The text of 253 puts the library back on its default language file;
    // the one chosen for this run is chosen again.
    if (c == TALVO_ERR_NO_LANGUAGE_FILE && !ctx.cl.language.empty()) SetLanguage(ctx.cl.language.c_str(), 0);
    Json j = Json::Object();
    j.Set("code", c);
    j.Set("text", t);
    list.Push(j);
    if (!ctx.cl.json) std::printf("%3d  %s\n", c, Indented(t, 5).c_str());
  }
  if (ctx.cl.json) {
    Json doc = Json::Object();
    doc.Set("errors", list);
    doc.Set("ok", true);
    PrintJson(doc);
  }
  return kExitOk;
}

int CmdExports(Context& ctx) {
  if (ctx.cl.json) {
    Json doc = Json::Object();
    doc.Set("exports", ExportsJson());
    doc.Set("ok", true);
    PrintJson(doc);
    return kExitOk;
  }
  std::string family;
  for (const auto& e : Exports()) {
    if (family != e.family) {
      std::printf("%s%s:\n", family.empty() ? "" : "\n", e.family);
      family = e.family;
    }
    // Each parameter with its range: value[0..255], id[at most 6 characters].
    std::string params;
    for (const auto& r : ArgRanges(e)) {
      params += " " + r.name;
      if (r.kind == "int" && r.min == 0) params += "[0.." + std::to_string(r.max) + "]";
      else if (r.kind != "int" && !r.text.empty()) params += "[" + r.text + "]";
    }
    const std::string spec = e.params;
    if (spec.find(":hex") != std::string::npos) params += "   (blocks in hexadecimal)";
    std::printf("  %s%s\n", e.name, params.c_str());
  }
  return kExitOk;
}

}  // namespace talvo_tool
