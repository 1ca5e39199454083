// The capture reader and `talvo trace` with any file content: records cut,
// reordered, nested, with any keys and values, binary bytes.
//
// Invariants: a file the reader refuses says why; a file it accepts gives
// records section by section, each section's in the order of its lines,
// with their ends never before their starts, and a timeline whose calls come in the order they began, whose
// events lie on the time line, and whose JSON (also inside the page) a
// strict reader accepts.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "capture_read.h"
#include "trace/trace.h"

namespace {
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<capture_read::Record> records;
  std::string why;
  if (!capture_read::Parse(text, &records, &why)) {
    if (why.empty()) Fail("a refused file without a reason");
    return 0;
  }
  size_t line = 0;
  int section = 0;
  for (const auto& r : records) {
    if (r.section < section) Fail("a section's records not together");
    if (r.section == section && r.line <= line) Fail("records of a section out of the order of their lines");
    if (r.end < r.t) Fail("a record that ends before it starts");
    line = r.line;
    section = r.section;
  }
  talvo_tool::DecodeFormat f;
  const talvo_tool::Trace trace = talvo_tool::BuildTrace(records, f);
  for (size_t i = 1; i < trace.calls.size(); ++i)
    if (trace.calls[i].t < trace.calls[i - 1].t && trace.calls[i].section == trace.calls[i - 1].section)
      Fail("calls out of the order they began");
  for (const auto& c : trace.calls)
    for (const auto& ev : c.events)
      if (ev.t < c.t || ev.t > c.end) Fail("an event outside its call");
  (void)talvo_tool::TraceText(trace);
  const std::string doc = talvo_tool::TraceJson(trace).Dump(0);
  if (nlohmann::json::parse(doc, nullptr, false).is_discarded()) Fail("the trace's JSON does not parse");
  const std::string page = talvo_tool::TraceHtml(trace, "fuzz");
  const size_t a = page.find("application/json\">"), b = page.find("</script>", a);
  if (a == std::string::npos || b == std::string::npos) Fail("the page lost its data element");
  std::string inner = page.substr(a + 18, b - a - 18);
  if (nlohmann::json::parse(inner, nullptr, false).is_discarded()) Fail("the page's data does not parse");
  return 0;
}
