// The export table: every export of talvo.h that a user can call from the
// command line or a script, with its parameters, its outputs and its waits.
#include "exports.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "talvo.h"

namespace talvo_tool {
namespace {

// ---- calling helpers -------------------------------------------------------

// A 32-bit argument from the parsed value (values up to 0xFFFFFFFF wrap as
// the C calling convention would pass them).
int I32(const Arg& a) { return static_cast<int>(static_cast<unsigned>(a.i & 0xFFFFFFFF)); }

// Takes the number of parameters from the function's own type, so a table row doesn't have to
// state it. It is constexpr because Ints needs the count at compile time to build its index
// sequence.
template <typename R, typename... P>
constexpr size_t Arity(R(TALVO_CALL*)(P...)) {
  return sizeof...(P);
}
// Unfolds the indices into separate arguments: with three parameters this becomes F(I32(a[0]),
// I32(a[1]), I32(a[2])). Nothing here checks the length of `a`; ParseArgs does, against the names
// in the row, so a row using Ints must list exactly as many names as the export has parameters.
template <auto F, size_t... I>
int CallInts(const std::vector<Arg>& a, std::index_sequence<I...>) {
  return F(I32(a[I])...);
}
// An export whose arguments are all ints and whose only output is its result.
template <auto F>
int Ints(const std::vector<Arg>& a, std::vector<Output>&) {
  return CallInts<F>(a, std::make_index_sequence<Arity(F)>{});
}

// Copies the bytes, so the output stays valid after the local buffer it was read into is gone.
std::vector<unsigned char> Block(const unsigned char* p, size_t n) { return {p, p + n}; }


// Stops at the first zero or after n characters, whichever comes first, so a field filled to its
// last character needs no terminator. With n = 6, "DEMO01" comes back whole.
std::string Cut(const char* p, size_t n) {
  size_t k = 0;
  while (k < n && p[k]) ++k;
  return std::string(p, k);
}

// A bitstream record over the data argument; Data points into the caller's
// vector, which outlives the call.
BitstreamRecord Record(int b1, int w1, int w2, int b2, int bits, const std::vector<unsigned char>& data) {
  BitstreamRecord r{};
  // No data is passed on as a null pointer, not as whatever data() gives for an empty vector.
  // Returning the record by value is fine because its pointer leads to the caller's bytes and not
  // into the record.
  BuildBitstream(&r, b1, w1, w2, b2, bits, data.empty() ? nullptr : data.data());
  return r;
}
// The pin exports use only one word, the bit count and the data of a record, so their rows have
// three parameters, a[0], a[1] and a[2], and the other header fields are sent as zero.
template <int(TALVO_CALL* F)(const BitstreamRecord*)>
int PinStream(const std::vector<Arg>& a, std::vector<Output>&) {
  const BitstreamRecord r = Record(0, I32(a[0]), 0, 0, I32(a[1]), a[2].bytes);
  return F(&r);
}

// ---- the table ------------------------------------------------------------

using Out = std::vector<Output>;
using Args = std::vector<Arg>;

// The callers of their own, for the exports whose tool form is not their
// C parameters one for one (the list's "call" fields name them).
namespace calls {
int LastError(const Args&, Out& out) {
  const int c = GetLastTalvoError();
  out.push_back({"code", Value::Int(c)});
  return c;
}
int ErrorString(const Args& a, Out& out) {
  const char* t = GetErrorString(I32(a[0]));
  out.push_back({"text", Value::Text(t ? t : "")});
  return 1;
}
int Language(const Args&, Out& out) {
  char name[32] = {};
  const int r = GetLanguage(name);
  out.push_back({"file", Value::Text(Cut(name, 13))});
  return r;
}
// The record helpers: they work on the caller's memory only.
int Build(const Args& a, Out& out) {
  BitstreamRecord r{};
  const BitstreamRecord* p = BuildBitstream(&r, I32(a[0]), I32(a[1]), I32(a[2]), I32(a[3]), I32(a[4]),
                                            a[5].bytes.empty() ? nullptr : a[5].bytes.data());
  out.push_back({"byte1", Value::Int(r.Byte1)});
  out.push_back({"word1", Value::Int(r.Word1)});
  out.push_back({"word2", Value::Int(r.Word2)});
  out.push_back({"byte2", Value::Int(r.Byte2)});
  out.push_back({"blockSize", Value::Int(r.BlockSize)});
  return p == &r ? 1 : 0;
}
int Extract(const Args& a, Out& out) {
  const BitstreamRecord r = Record(I32(a[0]), I32(a[1]), I32(a[2]), I32(a[3]), I32(a[4]), a[5].bytes);
  const int n = ExtractBitstreamBlockSize(&r);
  out.push_back({"blockSize", Value::Int(n)});
  return n;
}
int OutputStream(const Args& a, Out&) {
  const BitstreamRecord r = Record(I32(a[0]), I32(a[1]), I32(a[2]), I32(a[3]), I32(a[4]), a[5].bytes);
  return SetOutputBitStream(&r);
}
int InputData(const Args&, Out& out) {
  std::vector<unsigned char> data(512, 0);
  BitstreamRecord r{};
  BuildBitstream(&r, 0, 0, 0, 0, 0, data.data());
  const int res = GetInputData(&r);
  const size_t bits = r.BlockSize;
  const size_t n = bits <= 3200 ? (bits + 7) / 8 : 0;
  out.push_back({"bits", Value::Int(static_cast<long long>(bits))});
  out.push_back({"data", Value::Bytes(Block(data.data(), n))});
  return res;
}
}  // namespace calls

// One row an export of src/driver/exports.list; the callers of the others
// are made from their C parameters.
const std::vector<ExportDef> kExports = {
#include "tool_exports.inc"
};

// Sizes are compared first, so the loop can index both views. The casts are needed because tolower
// is undefined for the negative values a plain char can have.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One parameter of the tool's form of an export, with its documented range.
struct Param {
  std::string name;
  enum { Int, Text, Hex } kind = Int;
  long long min = -2147483648LL, max = 0xFFFFFFFFLL;  // an Int's range
  size_t max_length = 0;                             // a Text's or Hex's, 0: none
  std::vector<std::string> choices;                  // a Text's values, any letter case
};

// The kinds of the parameter words: "name:kind[:limit]".
struct KindRow {
  const char* word;
  decltype(Param::kind) kind;
  long long min, max;
};
const KindRow kKinds[] = {
    {"byte", Param::Int, 0, 0xFF},
    {"word", Param::Int, 0, 0xFFFF},
    {"text", Param::Text, 0, 0},
    {"choice", Param::Text, 0, 0},
    {"hex", Param::Hex, 0, 0},
};

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(sep, i);
    parts.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return parts;
    i = j + 1;
  }
}

Param ParseParam(const std::string& word) {
  const std::vector<std::string> parts = Split(word, ':');
  Param p;
  p.name = parts[0];
  if (parts.size() < 2) return p;
  for (const KindRow& k : kKinds) {
    if (parts[1] != k.word) continue;
    p.kind = k.kind;
    if (k.kind == Param::Int) {
      p.min = k.min;
      p.max = k.max;
    }
  }
  if (parts.size() > 2) {
    if (parts[1] == "choice") p.choices = Split(parts[2], '|');
    else p.max_length = std::stoul(parts[2]);
  }
  return p;
}

std::vector<Param> Params(const ExportDef& e) {
  std::vector<Param> ps;
  const std::string s = e.params;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) ps.push_back(ParseParam(s.substr(i, j - i)));
    i = j;
  }
  return ps;
}

std::string ParamRange(const Param& p) {
  if (p.kind == Param::Int)
    return p.min == 0 ? "0 to " + std::to_string(p.max) : "a 32-bit integer";
  if (!p.choices.empty()) {
    std::string r = "one of ";
    for (size_t i = 0; i < p.choices.size(); ++i) r += (i ? ", " : "") + p.choices[i];
    return r;
  }
  if (p.max_length) return "at most " + std::to_string(p.max_length) + (p.kind == Param::Text ? " characters" : " bytes");
  return "";
}

}  // namespace

// Gives the value as one printable piece: integers in decimal, bytes in hexadecimal with "(none)"
// for an empty block, texts in quotes with escapes. Line breaks are escaped too, so a text can't
// break the line it is printed on.
std::string Value::Show() const {
  switch (kind) {
    case Kind::Int: return std::to_string(i);
    case Kind::Bytes: return b.empty() ? "(none)" : HexBytes(b);
    case Kind::Text: {
      std::string q = "\"";
      // Read as unsigned so that bytes from 0x80 up pass the range test below and print as two
      // digits, 0xE9 as \xE9; a negative char would widen to eight digits.
      for (unsigned char c : s) {
        // Quote and backslash get a backslash in front, so a quote inside the text can't be taken
        // for its end.
        if (c == '"' || c == '\\') {
          q += '\\';
          q += static_cast<char>(c);
        } else if (c == '\r') {
          q += "\\r";
        } else if (c == '\n') {
          q += "\\n";
        } else if (c < 0x20 || c >= 0x7F) {
          char h[8];
          std::snprintf(h, sizeof h, "\\x%02X", c);
          q += h;
        } else {
          q += static_cast<char>(c);
        }
      }
      return q + "\"";
    }
  }
  return {};
}

// The reference is good for the rest of the program. The table is filled during static
// initialization, so other files must not ask for it from their own static initializers.
const std::vector<ExportDef>& Exports() { return kExports; }

// Tries the exact spelling over the whole table before ignoring case, so an exact match wins
// wherever its row stands. An unknown name gives null. The pointer leads into the constant table
// and stays valid.
const ExportDef* FindExport(std::string_view name) {
  for (const auto& e : kExports)
    if (name == e.name) return &e;
  for (const auto& e : kExports)
    if (SameIgnoringCase(name, e.name)) return &e;
  return nullptr;
}

std::vector<std::string> ParamNames(const ExportDef& e) {
  std::vector<std::string> names;
  for (const auto& p : Params(e)) names.push_back(p.name);
  return names;
}

// Writes two digits a byte with spaces between. With n = 20 and a limit of 16 it shows 16 bytes
// and then " ... (20 bytes)"; the count appears only when something was left out.
std::string HexBytes(const unsigned char* p, size_t n, size_t limit) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  // A limit of 0 means all bytes, and one larger than n changes nothing.
  const size_t shown = limit && n > limit ? limit : n;
  for (size_t i = 0; i < shown; ++i) {
    if (i) s += ' ';
    // The high four bits come first: 0xAB gives index 10, then 11, so "AB".
    s += hex[p[i] >> 4];
    s += hex[p[i] & 15];
  }
  if (shown < n) s += " ... (" + std::to_string(n) + " bytes)";
  return s;
}

bool ParseInt(const std::string& s, long long* v) {
  if (s.empty()) return false;
  // strtoll sets errno on overflow but doesn't clear it on success, so an old error would
  // otherwise be taken for this one.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x10" is 16, but a leading zero means octal, so "010" is 8.
  const long long x = std::strtoll(s.c_str(), &end, 0);
  // Refuses overflow, text without digits and anything left after the number, such as "12a".
  if (errno || end == s.c_str() || *end) return false;
  // Takes the signed and the unsigned 32-bit range together, so both -1 and 0xFFFFFFFF pass, and
  // I32 later turns them into the same int. *v is written only after this test.
  if (x < -2147483648LL || x > 0xFFFFFFFFLL) return false;
  *v = x;
  return true;
}

// Collects the digits first and converts them at the end, so `out` keeps its old content on
// failure. Separators may stand anywhere: "AB 01-C0" gives three bytes. An empty string succeeds
// and gives no bytes.
bool ParseHex(const std::string& s, std::vector<unsigned char>* out) {
  std::string digits;
  size_t i = 0;
  // The prefix is skipped only at the very start; an x further on is no hexadecimal digit and
  // fails.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
  for (; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '-' || c == ':' || c == '_') continue;
    if (!std::isxdigit(c)) return false;
    digits += static_cast<char>(c);
  }
  // Half a byte is refused and not filled up, because it would be unclear which end lacks the
  // digit.
  if (digits.size() % 2) return false;
  out->clear();
  for (size_t k = 0; k < digits.size(); k += 2)
    out->push_back(static_cast<unsigned char>(std::strtoul(digits.substr(k, 2).c_str(), nullptr, 16)));
  return true;
}

bool ParseArgs(const ExportDef& e, const std::vector<std::string>& words, std::vector<Arg>* args,
               std::string* why) {
  const std::vector<Param> ps = Params(e);
  if (words.size() != ps.size()) {
    std::string want;
    for (const auto& p : ps) want += " " + p.name;
    *why = std::string(e.name) + " takes " + std::to_string(ps.size()) + " argument" + (ps.size() == 1 ? "" : "s") +
           (ps.empty() ? "" : ":" + want) + ", " + std::to_string(words.size()) + " given";
    return false;
  }
  args->clear();
  long long bits = -1;
  for (size_t i = 0; i < ps.size(); ++i) {
    Arg a;
    a.raw = words[i];
    if (ps[i].kind == Param::Int && !ParseInt(words[i], &a.i)) {
      *why = std::string(e.name) + ": " + ps[i].name + " must be a 32-bit integer (decimal or 0x hexadecimal), not \"" +
             words[i] + "\"";
      return false;
    }
    if (ps[i].kind == Param::Hex && !ParseHex(words[i], &a.bytes)) {
      *why = std::string(e.name) + ": " + ps[i].name + " must be hexadecimal bytes such as AB01C0, not \"" + words[i] +
             "\"";
      return false;
    }
    if (ps[i].name == "bits") bits = a.i & 0xFFFF;
    if (ps[i].name == "data" && bits >= 0 && a.bytes.size() != static_cast<size_t>((bits + 7) / 8)) {
      *why = std::string(e.name) + ": " + std::to_string(bits) + " bits need " + std::to_string((bits + 7) / 8) +
             " data bytes, " + std::to_string(a.bytes.size()) + " given";
      return false;
    }
    if (ps[i].kind == Param::Hex && ps[i].max_length && a.bytes.size() > ps[i].max_length) {
      *why = std::string(e.name) + ": " + ps[i].name + " holds " + std::to_string(ps[i].max_length) + " bytes, " +
             std::to_string(a.bytes.size()) + " given";
      return false;
    }
    args->push_back(std::move(a));
  }
  return true;
}

std::vector<ArgRange> ArgRanges(const ExportDef& e) {
  std::vector<ArgRange> rs;
  for (const Param& p : Params(e)) {
    ArgRange r;
    r.name = p.name;
    r.kind = p.kind == Param::Int ? "int" : p.kind == Param::Text ? "text" : "bytes";
    r.min = p.min;
    r.max = p.max;
    r.max_length = p.max_length;
    r.choices = p.choices;
    r.text = ParamRange(p);
    rs.push_back(std::move(r));
  }
  return rs;
}

bool CheckRanges(const ExportDef& e, const std::vector<Arg>& args, std::string* why, std::string* sent) {
  const std::vector<Param> ps = Params(e);
  std::string notes;
  for (size_t i = 0; i < ps.size() && i < args.size(); ++i) {
    const Param& p = ps[i];
    const Arg& a = args[i];
    std::string was = a.raw, goes;
    bool out = false;
    if (p.kind == Param::Int && (a.i < p.min || a.i > p.max)) {
      out = true;
      goes = std::to_string(a.i & p.max);  // the low 8 or 16 bits go on the wire
    } else if (p.kind == Param::Text && p.max_length && a.raw.size() > p.max_length) {
      out = true;
      was = "\"" + a.raw + "\"";
      goes = "\"" + a.raw.substr(0, p.max_length) + "\"";
    } else if (p.kind == Param::Text && !p.choices.empty()) {
      bool known = false;
      for (const auto& c : p.choices) known = known || SameIgnoringCase(c, a.raw);
      out = !known;
      was = "\"" + a.raw + "\"";
    }
    if (!out) continue;
    if (!sent) {
      *why = std::string(e.name) + ": " + p.name + " is " + was + ", outside its range: " + ParamRange(p) +
             " (--raw sends it all the same)";
      return false;
    }
    if (!goes.empty()) notes += std::string(notes.empty() ? "" : ", ") + p.name + " " + was + " is sent as " + goes;
  }
  if (sent) *sent = notes;
  return true;
}

}  // namespace talvo_tool
