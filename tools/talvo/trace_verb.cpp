// `talvo trace FILE [--json] [--html OUT.html]`: reads the capture and
// prints its timeline, or writes the page.
#include <cstdio>
#include <fstream>

#include "session.h"
#include "trace.h"
#include "verbs.h"

namespace talvo_tool {

// Turns the records of one capture into a Trace and hands it to the renderer the options ask for.
// A capture that cannot be read or a page that cannot be written returns kExitSetup before
// anything goes to standard output.
int CmdTrace(Context& ctx) {
  if (ctx.cl.words.size() != 2) return Usage("usage: talvo trace [--json] [--html OUT.html] FILE");
  const std::string path = ctx.cl.words[1];
  std::vector<capture_read::Record> records;
  std::string why;
  if (!capture_read::ReadFile(path, &records, &why)) {
    std::fprintf(stderr, "talvo: %s\n", why.c_str());
    return kExitSetup;
  }
  DecodeFormat f;
  f.text = [](int code) {
    if (code == 253) return std::string("a language file that does not exist was chosen");
    return ErrorText(code);
  };
  const Trace trace = BuildTrace(records, f);
  if (ctx.cl.Has("html")) {
    const std::string out = ctx.cl.Get("html");
    std::ofstream h(out, std::ios::binary | std::ios::trunc);
    h << TraceHtml(trace, path);
    h.close();
    // Closing first flushes the buffer, so a disk that fills up on the last bytes is noticed here
    // too.
    if (!h) {
      std::fprintf(stderr, "talvo: %s cannot be written\n", out.c_str());
      return kExitSetup;
    }
    // With --html alone nothing is printed; with --json as well, the JSON follows the page.
    if (!ctx.cl.json) return kExitOk;
  }
  if (ctx.cl.json) {
    PrintJson(TraceJson(trace));
  } else {
    std::fputs(TraceText(trace).c_str(), stdout);
  }
  return kExitOk;
}

}  // namespace talvo_tool
