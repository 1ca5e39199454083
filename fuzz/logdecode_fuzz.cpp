// The diagnostic log decoder of the talvo tool with any log content: raw
// or hexadecimal traffic, markers, stray input, retransmissions, error
// lines and banners in any order, cut anywhere.
//
// Invariants: every item lies within the log and the items come in the
// order of the log; every item formats as a line and as JSON.  The JSON
// writer escapes every control character and every byte outside printable
// ASCII (valid UTF-8 or not): its output is printable ASCII that a strict
// reader (Debian's nlohmann-json3-dev, used here only as the checker)
// accepts, and a string of any bytes, the whole input taken as one, reads
// back as the same bytes, each as the code point of its value.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "decode.h"
#include "json.h"

namespace {
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Printable ASCII, and line breaks where the document is indented.
bool PlainAscii(const std::string& s, bool indented) {
  for (unsigned char c : s)
    if ((c < 0x20 || c > 0x7E) && !(indented && c == '\n')) return false;
  return true;
}

nlohmann::json CheckJson(const std::string& doc, bool indented) {
  if (!PlainAscii(doc, indented)) Fail("JSON output holds a byte that is not printable ASCII");
  nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
  if (j.is_discarded()) Fail("JSON output does not parse");
  return j;
}

// Each byte as the UTF-8 form of the code point of its value.
std::string AsCodePoints(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<unsigned char> log(data, data + size);
  {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const nlohmann::json back = CheckJson(talvo_tool::Json(bytes).Dump(0), false);
    if (!back.is_string() || back.get<std::string>() != AsCodePoints(bytes))
      Fail("a JSON string does not read back as its bytes");
  }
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
    const talvo_tool::Json j = talvo_tool::ToJson(it, format);
    if (CheckJson(j.Dump(0), false) != CheckJson(j.Dump(2), true)) Fail("the indented JSON differs");
  }
  return 0;
}
