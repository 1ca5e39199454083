// The run command: a script of export calls, one a line, on one box.
#include <cstdio>

#include "exports.h"
#include "progress.h"
#include "script.h"
#include "verbs.h"

namespace talvo_tool {
namespace {

// Whether the run is given a port of its own: SetComSettings(PORT,RATE, 0)
// at the rate of the settings, which changes nothing in the settings file.
bool SelectPort(Context& ctx, const std::string& port) {
  std::vector<Output> o;
  if (!ctx.session.Call("GetComSettings", {}, &o) || o.empty()) return false;
  const std::string now = o[0].v.s;
  const std::string rate = now.substr(now.find(',') + 1);
  return ctx.session.Call("SetComSettings", {port + "," + rate, "0"});
}

}  // namespace

int CmdRun(Context& ctx) {
  if (ctx.cl.words.size() != 2) return Usage("run needs one script file (or - for standard input)");
  const std::string path = ctx.cl.words[1];
  std::string text, unreadable;
  if (!ReadInput(path, &text, &unreadable)) return SetupError(unreadable);
  std::vector<ScriptLine> lines;
  std::string why;
  if (!ParseScript(text, path, ctx.cl.Has("raw"), &lines, &why)) return Usage(why);
  // For a runner of several boxes: one line per step on standard output.
  const bool steps = ctx.cl.Has("steps");
  StepReporter report(steps);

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
    if (ok) report.Passed(line);
    else report.Failed(line, s.failure);
    if (ctx.cl.json || steps) return;
    std::string res = ok ? "ok" : "FAILED";
    if (e.result == Result::Flag) res = std::to_string(r);
    if (e.result == Result::NonZero && ok) res = "ok (" + std::to_string(r) + ")";
    if (!ok && e.result != Result::Flag) {
      // What failed, as the other commands say it; the outputs of a failed
      // call mean nothing.
      std::string one_line;
      for (char c : s.failure.text) one_line += c == '\n' ? ' ' : c;
      res = s.failure.code < 0     ? "FAILED: " + one_line
            : !s.failure.cause.empty() ? "FAILED: " + s.failure.cause
                                       : "FAILED: " + s.failure.name + " failed with error " + std::to_string(s.failure.code) +
                                     ": " + one_line;
      std::printf("%3d  %-40s %s\n", line, call.c_str(), res.c_str());
      std::fflush(stdout);
      return;
    }
    std::printf("%3d  %-40s %s%s%s\n", line, call.c_str(), res.c_str(), o.empty() ? "" : "  ", Joined(o).c_str());
    std::fflush(stdout);
  };

  // A port for this run only (the settings file is not written).
  if (ctx.cl.Has("port") && !SelectPort(ctx, ctx.cl.Get("port"))) {
    report.Failed(0, s.failure);
    return Finish(ctx, nullptr);
  }
  if (!ctx.cl.Has("no-login")) {
    std::vector<Output> o;
    long long r = 0;
    report.Step(0, "Login " + std::to_string(ctx.cl.id));
    const bool ok = s.Call("Login", {std::to_string(ctx.cl.id)}, &o, &r);
    show(0, "Login " + std::to_string(ctx.cl.id), ok, o, r, *FindExport("Login"));
    if (!ok) {
      doc.Set("calls", calls);
      return Finish(ctx, &doc);
    }
  }
  for (const ScriptLine& l : lines) {
    std::vector<Output> o;
    long long r = 0;
    const std::string call = l.Call();
    report.Step(l.number, call);
    std::fflush(stdout);
    const bool ok = s.Call(*l.e, l.args, &o, &r);
    show(l.number, call, ok, o, r, *l.e);
    if (!ok) {
      if (!ctx.cl.json && !steps) std::fprintf(stderr, "talvo: the script stopped at line %d\n", l.number);
      doc.Set("stoppedAt", l.number);
      break;
    }
  }
  doc.Set("calls", calls);
  return Finish(ctx, &doc);
}

}  // namespace talvo_tool
