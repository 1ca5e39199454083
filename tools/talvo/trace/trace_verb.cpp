// `talvo trace FILE [--json] [--html OUT.html] [--box-log LOG]`: reads the
// capture and prints its timeline, or writes the page; with the box's log,
// the instrument model's events on a lane of their own.
#include <cstdio>

#include "calls/session.h"
#include "trace.h"
#include "verbs.h"

namespace talvo_tool {

// Reads the capture once for its overview, then builds the timeline from the same stream into the
// chosen output. The two arguments expected are the verb itself and the file. The instrument
// events of a box log are read in between, as placing them needs the overview. With both --html
// and --json the timeline is built twice, once for each output; --html alone prints no timeline to
// stdout.
int CmdTrace(Context& ctx) {
  if (ctx.cl.words.size() != 2) return Usage("usage: talvo trace [--json] [--html OUT.html] [--box-log LOG] FILE");
  const std::string path = ctx.cl.words[1];
  CaptureStream in;
  TraceOverview overview;
  std::string why;
  if (!in.Open(path, &why) || !ReadOverview(in, &overview, &why)) {
    return SetupError(why);
  }
  std::vector<TraceEvent> model;
  if (ctx.cl.Has("box-log")) {
    const std::string log = ctx.cl.Get("box-log");
    long long unplaced = 0;
    if (!ReadBoxLog(log, overview, &model, &unplaced, &why)) return SetupError(why);
    if (unplaced > 0)
      std::fprintf(stderr, "talvo trace: %lld instrument events of %s are not on the capture's time line (outside its sections, or before the log's clock line)\n",
                   unplaced, log.c_str());
  }
  DecodeFormat f;
  f.text = [](int code) {
    if (code == 253) return std::string("a language file that does not exist was chosen");
    return ErrorText(code);
  };
  auto build = [&](std::unique_ptr<TraceOutput> plain) {
    std::unique_ptr<TraceOutput> out = WithInstrumentLane(std::move(plain), model);
    if (!BuildTrace(in, overview, f, *out, &why)) {
      SetupError(why);
      return false;
    }
    return out->Finish();
  };
  if (ctx.cl.Has("html")) {
    const std::string out = ctx.cl.Get("html");
    std::FILE* h = std::fopen(out.c_str(), "wb");
    bool ok = h != nullptr;
    if (ok) {
      ok = build(HtmlOutput(overview, h, path, !model.empty()));
      // fclose stands first so that the file is closed even after a failed build. It can also
      // report a failure of the last buffered write.
      ok = std::fclose(h) == 0 && ok;
    }
    if (!ok) {
      // A reading error has filled why and was already reported by build, so only a failure to
      // open or write is reported here.
      if (why.empty()) SetupError(out + " cannot be written");
      return kExitSetup;
    }
    if (!ctx.cl.json) return kExitOk;
  }
  if (ctx.cl.json) {
    if (!build(JsonOutput(overview, stdout, 2))) return kExitSetup;
    std::fputc('\n', stdout);
    std::fflush(stdout);
    JsonWritten();
  } else if (!build(TextOutput(overview, stdout))) {
    return kExitSetup;
  }
  return kExitOk;
}

}  // namespace talvo_tool
