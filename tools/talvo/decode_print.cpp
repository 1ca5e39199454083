// The log decoder's printing: one line of text per item, or a JSON object.
#include <string>

#include "decode.h"
#include "exports.h"

namespace talvo_tool {
namespace {

// Turns decoded log items into output: FormatLine gives one line of text, ToJson gives an object.
// Both branch on the item's kind and only read the item, so no state is kept and items can be
// formatted in any order. The helpers before them shorten arguments, word the checksum result and
// pad the columns that keep text lines aligned. DecodeFormat brings the wish for full bytes and a
// function from error code to text, which may be unset and is tested before each call.
const char* KindName(LogItem::Kind k) {
  switch (k) {
    case LogItem::Kind::Banner: return "banner";
    case LogItem::Kind::Frame: return "frame";
    case LogItem::Kind::Reply: return "reply";
    case LogItem::Kind::Stray: return "stray";
    case LogItem::Kind::Error: return "error";
    case LogItem::Kind::Retransmit: return "retransmit";
    case LogItem::Kind::Unparsed: return "unparsed";
  }
  return "?";
}

// Without `full`, an argument over 48 characters is cut to its first 32 plus three dots, so 49
// characters become 35 while 48 stay whole. Quoted texts are exempt. The size test comes first, so
// a[0] is not read from an empty argument.
std::string Call(const LogItem& it, bool full) {
  std::string s = it.name;
  for (const auto& a : it.args) {
    s += ' ';
    if (!full && a.size() > 48 && a[0] != '"')
      s += a.substr(0, 32) + "...";
    else
      s += a;
  }
  return s;
}

// sum_ok has three states: 1 right, 0 wrong, anything else no verdict. Without a verdict,
// `complete` tells an item that ended normally from one that was cut off.
std::string SumText(const LogItem& it) {
  if (it.sum_ok == 1) return "sum ok";
  if (it.sum_ok == 0) return "sum WRONG";
  return it.complete ? "" : "cut short";
}

std::string Pad(std::string s, size_t n) {
  // Text that already fills the column still gets one space, so it can't run into the next column;
  // that line then shifts right.
  if (s.size() < n) s.append(n - s.size(), ' ');
  else s += ' ';
  return s;
}

std::string OneLine(std::string s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    // CR LF is taken as a pair, so "a\r\nb" becomes "a / b" with one separator and not two.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      o += " / ";
      ++i;
    } else if (s[i] == '\n' || s[i] == '\r') {
      o += " / ";
    } else {
      o += s[i];
    }
  }
  return o;
}

std::string Printable(const std::vector<unsigned char>& b) {
  std::string s;
  for (unsigned char c : b) s += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  return s;
}

}  // namespace

std::string FormatLine(const LogItem& it, const DecodeFormat& f) {
  // HexBytes takes a limit of 0 as no limit; otherwise 16 bytes are shown, then the total count.
  const size_t limit = f.full_bytes ? 0 : 16;
  const size_t w = 46;
  switch (it.kind) {
    case LogItem::Kind::Banner:
      return "== Debug Log to TALVO driver " + it.meaning + "  (a process loaded the library)";
    case LogItem::Kind::Frame: {
      std::string s = ">> " + Pad(Call(it, f.full_bytes), w) + Pad(SumText(it), 12) + HexBytes(it.bytes, limit);
      if (!it.note.empty()) s += "  (" + it.note + ")";
      return s;
    }
    case LogItem::Kind::Reply: {
      std::string s = "<< " + Pad(it.meaning.empty() ? "reply" : it.meaning, w) + Pad(SumText(it), 12) +
                      HexBytes(it.bytes, limit);
      if (!it.note.empty()) s += "  (" + it.note + ")";
      return s;
    }
    case LogItem::Kind::Stray:
      // The width w + 12 spans the two columns that frames and replies use, so the bytes start at
      // the same place.
      return "?? " + Pad("stray input, " + std::to_string(it.bytes.size()) + " byte" +
                             (it.bytes.size() == 1 ? "" : "s") + " \"" + Printable(it.bytes) + "\"",
                         w + 12) +
             HexBytes(it.bytes, limit);
    case LogItem::Kind::Error: {
      std::string s = "!! Error=" + std::to_string(it.code);
      if (f.text) s += ": " + OneLine(f.text(it.code));
      return s;
    }
    case LogItem::Kind::Retransmit: {
      std::string s = "~~ write failed";
      // With bytes but no name, the frame sent again is shown as "?"; with neither, that part is
      // left out.
      if (!it.name.empty() || !it.bytes.empty()) {
        s += "; sent again: " + (it.name.empty() ? std::string("?") : Call(it, f.full_bytes));
      }
      s += ": " + it.meaning;
      const std::string d = it.fields.Dump(0);
      if (d != "{}") s += "  " + d;
      return s;
    }
    case LogItem::Kind::Unparsed:
      return ".. " + Pad(std::to_string(it.bytes.size()) + " bytes " + it.meaning, w + 12) + HexBytes(it.bytes, limit);
  }
  return {};
}

Json ToJson(const LogItem& it, const DecodeFormat& f) {
  Json j = Json::Object();
  j.Set("kind", KindName(it.kind));
  j.Set("offset", static_cast<long long>(it.offset));
  if (it.kind == LogItem::Kind::Frame || it.kind == LogItem::Kind::Reply) j.Set("encoding", it.hex ? "hex" : "raw");
  if (it.kind == LogItem::Kind::Frame) j.Set("direction", "sent");
  if (it.kind == LogItem::Kind::Reply || it.kind == LogItem::Kind::Stray) j.Set("direction", "received");
  if (!it.bytes.empty()) j.Set("bytes", HexBytes(it.bytes));
  if (it.kind == LogItem::Kind::Frame || it.kind == LogItem::Kind::Retransmit) {
    if (it.opcode >= 0) j.Set("opcode", it.opcode);
    if (!it.name.empty()) j.Set("name", it.name);
    Json a = Json::Array();
    for (const auto& s : it.args) a.Push(s);
    // A named item without arguments gets an empty list; an item without a name gets no "args" at
    // all.
    if (!it.name.empty()) j.Set("args", a);
  }
  if (it.kind == LogItem::Kind::Frame || it.kind == LogItem::Kind::Reply || it.kind == LogItem::Kind::Retransmit) {
    if (it.sum_ok >= 0) {
      j.Set("checksum", it.sum_ok ? "ok" : "wrong");
      j.Set("checksumExpected", it.sum_expected);
    } else {
      // No verdict on a complete item reads "none"; on one cut short it reads "missing".
      j.Set("checksum", it.complete ? "none" : "missing");
    }
  }
  if (!it.status.empty()) j.Set("status", it.status);
  // A banner carries the version in `meaning`, so it goes out under its own key.
  if (it.kind == LogItem::Kind::Banner) j.Set("version", it.meaning);
  else if (!it.meaning.empty()) j.Set("meaning", it.meaning);
  if (!it.fields.Empty()) j.Set("fields", it.fields);
  // A negative code means there is none; 0 is a real code and is reported.
  if (it.code >= 0) {
    j.Set("code", it.code);
    if (f.text && (it.kind == LogItem::Kind::Error || it.kind == LogItem::Kind::Reply)) j.Set("text", f.text(it.code));
  }
  j.Set("complete", it.complete);
  if (!it.note.empty()) j.Set("note", it.note);
  return j;
}

}  // namespace talvo_tool
