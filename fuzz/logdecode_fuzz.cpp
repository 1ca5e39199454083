// The diagnostic log decoder of the talvo tool with any log content: raw
// or hexadecimal traffic, markers, stray input, retransmissions, error
// lines and banners in any order, cut anywhere.
//
// Invariants: every item lies within the log and the items come in the
// order of the log; every item formats as a line and as JSON.
#include <cstdio>
#include <cstdlib>

#include "decode.h"

namespace {
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> log(data, data + size);
  const std::vector<talvo_tool::LogItem> items = talvo_tool::DecodeLog(log);
  talvo_tool::DecodeFormat format;
  format.text = [](int code) { return "text of " + std::to_string(code); };
  talvo_tool::DecodeFormat full = format;
  full.full_bytes = true;
  size_t last = 0;
  for (const talvo_tool::LogItem& it : items) {
    if (it.offset > size || (size > 0 && it.offset >= size && !it.bytes.empty())) Fail("item beyond the log");
    if (it.offset < last) Fail("items out of the log's order");
    last = it.offset;
    (void)talvo_tool::FormatLine(it, format);
    (void)talvo_tool::FormatLine(it, full);
    (void)talvo_tool::ToJson(it, format).Dump(0);
  }
  return 0;
}
