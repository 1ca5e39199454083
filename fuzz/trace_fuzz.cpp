// The capture reader and `talvo trace` with any file content: records cut,
// reordered, nested, with any keys and values, binary bytes.
//
// Invariants: a file the reader refuses says why; a file it accepts gives
// records section by section, each section's in the order of its lines,
// with their ends never before their starts, and a timeline whose calls come in the order they began, whose
// events lie on the time line, and whose JSON (also inside the page) a
// strict reader accepts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/capture/reader.h"
#include "trace/trace.h"

namespace {
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Checks the timeline as it comes: calls in the order they began within a
// section, every event inside its call.
class Check : public talvo_tool::TraceSink {
 public:
  void Call(const talvo_tool::TraceCall& c) override {
    if (have_ && c.t < last_t_ && c.section == last_section_) Fail("calls out of the order they began");
    for (const auto& ev : c.events)
      if (ev.t < c.t || ev.t > c.end) Fail("an event outside its call");
    have_ = true;
    last_t_ = c.t;
    last_section_ = c.section;
  }
  void Outside(const talvo_tool::TraceEvent&) override {}
  void Wait(const talvo_tool::TraceWait&) override {}

 private:
  bool have_ = false;
  decltype(talvo_tool::TraceCall::t) last_t_{};
  decltype(talvo_tool::TraceCall::section) last_section_{};
};

// The trace of the capture at path through one output; false when the file
// was refused (with a reason, else the invariant fails).
template <typename MakeOutput>
bool Trace(const std::string& path, MakeOutput make) {
  talvo_tool::CaptureStream in;
  talvo_tool::TraceOverview overview;
  std::string why;
  if (!in.Open(path, &why) || !talvo_tool::ReadOverview(in, &overview, &why)) {
    if (why.empty()) Fail("a refused file without a reason");
    return false;
  }
  if (!in.Rewind(&why)) Fail("a capture read once cannot be read again");
  auto out = make(overview);
  if (!talvo_tool::BuildTrace(in, overview, talvo_tool::DecodeFormat{}, *out, &why)) Fail("the second reading differs");
  (void)out->Finish();
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<capture_read::Record> records;
  std::string why;
  const bool parsed = capture_read::Parse(text, &records, &why);
  if (!parsed && why.empty()) Fail("a refused file without a reason");
  size_t line = 0;
  int section = 0;
  for (const auto& r : records) {
    if (r.section < section) Fail("a section's records not together");
    if (r.section == section && r.line <= line) Fail("records of a section out of the order of their lines");
    if (r.end < r.t) Fail("a record that ends before it starts");
    line = r.line;
    section = r.section;
  }

  // The streaming trace reads the same file from disk, twice.
  static char path[] = "/tmp/trace-fuzz-XXXXXX";
  static const int fd = mkstemp(path);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

  Check check;
  const bool traced = Trace(path, [&](const talvo_tool::TraceOverview&) {
    struct Forward : talvo_tool::TraceOutput {
      Check& c;
      explicit Forward(Check& k) : c(k) {}
      void Call(const talvo_tool::TraceCall& x) override { c.Call(x); }
      void Outside(const talvo_tool::TraceEvent& x) override { c.Outside(x); }
      void Wait(const talvo_tool::TraceWait& x) override { c.Wait(x); }
      bool Finish() override { return true; }
    };
    return std::make_unique<Forward>(check);
  });
  if (traced != parsed) Fail("the stream and the reader disagree about a file");
  if (!traced) return 0;

  std::string doc;
  (void)Trace(path, [&](const talvo_tool::TraceOverview& o) {
    return talvo_tool::JsonOutputTo(o, [&](const std::string& s) { doc += s; }, talvo_tool::TraceJsonOptions{});
  });
  if (nlohmann::json::parse(doc, nullptr, false).is_discarded()) Fail("the trace's JSON does not parse");

  char* buffer = nullptr;
  size_t length = 0;
  std::FILE* page_file = open_memstream(&buffer, &length);
  if (page_file == nullptr) return 0;
  (void)Trace(path, [&](const talvo_tool::TraceOverview& o) { return talvo_tool::HtmlOutput(o, page_file, "fuzz"); });
  std::fclose(page_file);
  const std::string page(buffer, length);
  std::free(buffer);
  std::FILE* text_file = std::fopen("/dev/null", "w");
  if (text_file != nullptr) {
    (void)Trace(path, [&](const talvo_tool::TraceOverview& o) { return talvo_tool::TextOutput(o, text_file); });
    std::fclose(text_file);
  }
  const size_t a = page.find("application/json\">"), b = page.find("</script>", a);
  if (a == std::string::npos || b == std::string::npos) Fail("the page lost its data element");
  std::string inner = page.substr(a + 18, b - a - 18);
  if (nlohmann::json::parse(inner, nullptr, false).is_discarded()) Fail("the page's data does not parse");
  return 0;
}
