// Reading a capture file: a strict JSON reader for one record a line, and
// the checks of reader.h.
#include "platform/capture/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace capture_read {

const Value* Value::Get(const std::string& key) const {
  for (size_t k = 0; k < keys.size(); ++k)
    if (keys[k] == key) return &values[k];
  return nullptr;
}

long long Record::Int(const std::string& key, long long def) const {
  const Value* v = fields.Get(key);
  return v != nullptr && v->kind == Value::Kind::Int ? v->i : def;
}

std::string Record::Str(const std::string& key) const {
  const Value* v = fields.Get(key);
  return v != nullptr && v->kind == Value::Kind::Str ? v->s : std::string();
}

namespace {

constexpr int kMaxDepth = 8;

class Reader {
 public:
  Reader(const std::string& s, size_t b, size_t e) : s_(s), p_(b), e_(e) {}
  bool Document(Value* v, std::string* why) {
    Blank();
    if (!Read(v, 0)) {
      *why = why_.empty() ? "not JSON" : why_;
      return false;
    }
    Blank();
    if (p_ != e_) {
      *why = "more than one JSON value on the line";
      return false;
    }
    return true;
  }

 private:
  void Blank() {
    while (p_ < e_ && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r')) ++p_;
  }
  bool Fail(const char* w) {
    if (why_.empty()) why_ = w;
    return false;
  }
  bool Lit(const char* w) {
    size_t q = p_;
    for (; *w; ++w, ++q)
      if (q >= e_ || s_[q] != *w) return false;
    p_ = q;
    return true;
  }
  bool Read(Value* v, int depth) {
    if (depth > kMaxDepth) return Fail("values nested too deep");
    if (p_ >= e_) return Fail("a value is missing");
    const char c = s_[p_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->kind = Value::Kind::Str;
      return String(&v->s);
    }
    if (c == '-' || (c >= '0' && c <= '9')) return Number(v);
    if (Lit("true")) {
      v->kind = Value::Kind::Bool;
      v->i = 1;
      return true;
    }
    if (Lit("false")) {
      v->kind = Value::Kind::Bool;
      return true;
    }
    if (Lit("null")) return true;
    return Fail("not JSON");
  }
  bool Number(Value* v) {
    bool neg = false;
    if (s_[p_] == '-') {
      neg = true;
      ++p_;
    }
    if (p_ >= e_ || s_[p_] < '0' || s_[p_] > '9') return Fail("a number without digits");
    if (s_[p_] == '0' && p_ + 1 < e_ && s_[p_ + 1] >= '0' && s_[p_ + 1] <= '9')
      return Fail("a number with a leading 0");
    unsigned long long x = 0;
    while (p_ < e_ && s_[p_] >= '0' && s_[p_] <= '9') {
      if (x > (~0ull >> 1) / 10) return Fail("a number too large");
      x = x * 10 + static_cast<unsigned>(s_[p_++] - '0');
    }
    if (p_ < e_ && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E')) return Fail("a number that is not an integer");
    v->kind = Value::Kind::Int;
    v->i = neg ? -static_cast<long long>(x) : static_cast<long long>(x);
    return true;
  }
  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool String(std::string* out) {
    ++p_;
    while (p_ < e_) {
      const auto c = static_cast<unsigned char>(s_[p_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("a control character inside a string");
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (p_ >= e_) break;
      const char k = s_[p_++];
      switch (k) {
        case '"':
        case '\\':
        case '/': out->push_back(k); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'u': {
          if (p_ + 4 > e_) return Fail("a \\u escape cut short");
          int cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(s_[p_ + static_cast<size_t>(i)]);
            if (d < 0) return Fail("a \\u escape that is not hexadecimal");
            cp = cp * 16 + d;
          }
          p_ += 4;
          // The capture writes bytes as \u00XX; other code points are kept as UTF-8.
          if (cp < 0x100) {
            out->push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: return Fail("an unknown escape inside a string");
      }
    }
    return Fail("a string that does not end");
  }
  bool Array(Value* v, int depth) {
    v->kind = Value::Kind::Arr;
    ++p_;
    Blank();
    if (p_ < e_ && s_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Value item;
      Blank();
      if (!Read(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      Blank();
      if (p_ < e_ && s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < e_ && s_[p_] == ']') {
        ++p_;
        return true;
      }
      return Fail("an array that does not end");
    }
  }
  bool Object(Value* v, int depth) {
    v->kind = Value::Kind::Obj;
    ++p_;
    Blank();
    if (p_ < e_ && s_[p_] == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      Blank();
      std::string key;
      if (p_ >= e_ || s_[p_] != '"' || !String(&key)) return Fail("an object key that is not a string");
      Blank();
      if (p_ >= e_ || s_[p_] != ':') return Fail("an object member without ':'");
      ++p_;
      Blank();
      Value item;
      if (!Read(&item, depth + 1)) return false;
      v->keys.push_back(std::move(key));
      v->values.push_back(std::move(item));
      Blank();
      if (p_ < e_ && s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < e_ && s_[p_] == '}') {
        ++p_;
        return true;
      }
      return Fail("an object that does not end");
    }
  }

  const std::string& s_;
  size_t p_, e_;
  std::string why_;
};

bool Hex(const std::string& s, std::vector<unsigned char>* out) {
  if (s.size() % 2 != 0) return false;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out->reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return true;
}

std::string At(size_t line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; }

std::string TooLarge() {
  return "the file is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, too large for a capture";
}

// The checks of one line [b, e) of text (its number: line) that need no
// other line: one JSON object with "v", "type" and "t" (and "end" not
// before "t").
bool ParseLine(const std::string& text, size_t b, size_t e, size_t line, Record* out, std::string* why) {
  Record& r = *out;
  r = Record();
  r.line = line;
  std::string w;
  if (!Reader(text, b, e).Document(&r.fields, &w)) {
    *why = At(line, w + " (not a capture record)");
    return false;
  }
  if (r.fields.kind != Value::Kind::Obj) {
    *why = At(line, "a record is a JSON object");
    return false;
  }
  const Value* v = r.fields.Get("v");
  const Value* type = r.fields.Get("type");
  const Value* t = r.fields.Get("t");
  if (v == nullptr || type == nullptr || t == nullptr || v->kind != Value::Kind::Int ||
      type->kind != Value::Kind::Str || t->kind != Value::Kind::Int || t->i < 0) {
    *why = At(line, "a record needs \"v\", \"type\" and \"t\" (a time of at least 0)");
    return false;
  }
  if (v->i != tlv::capture::kFormatVersion) {
    *why = At(line, "format version " + std::to_string(v->i) + " is not one this tool reads (" +
                         std::to_string(tlv::capture::kFormatVersion) + ")");
    return false;
  }
  r.type = type->s;
  r.t = static_cast<uint64_t>(t->i);
  r.end = r.t;
  if (const Value* end = r.fields.Get("end")) {
    if (end->kind != Value::Kind::Int || end->i < t->i) {
      *why = At(line, "\"end\" is before \"t\"");
      return false;
    }
    r.end = static_cast<uint64_t>(end->i);
  }
  return true;
}

// "data" decoded into r->data.
bool ReadData(Record* r, std::string* why) {
  if (const Value* d = r->fields.Get("data")) {
    if (d->kind != Value::Kind::Str || !Hex(d->s, &r->data)) {
      *why = At(r->line, "\"data\" is not hexadecimal bytes");
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckPath(const std::string& path, bool* regular, uint64_t* size, std::string* why) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *why = path + ": cannot be read";
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *why = path + " is a folder, not a capture";
    return false;
  }
  *regular = S_ISREG(st.st_mode);
  *size = *regular ? static_cast<uint64_t>(st.st_size) : 0;
  if (*regular && *size > kMaxFileBytes) {
    *why = path + ": " + TooLarge();
    return false;
  }
  return true;
}

size_t WithoutClosingZeros(const char* bytes, size_t n) {
  while (n > 0 && bytes[n - 1] == '\0') --n;
  return n;
}

bool CheckWhole(uint64_t used, bool ends_with_newline, std::string* why) {
  if (used > kMaxFileBytes) {
    *why = TooLarge();
    return false;
  }
  if (used == 0) {
    *why = "the file is empty: no capture";
    return false;
  }
  if (!ends_with_newline) {
    *why = "the file ends inside a record (cut short: the last line has no end)";
    return false;
  }
  return true;
}

Lines::Step Lines::Take(const std::string& text, size_t b, size_t e, Record* r, std::string* why, int only_section) {
  ++line_;
  // The zero bytes left after its last record by a process that died
  // while writing through its window, which another process appended to:
  // they are no part of the line that follows them.
  while (b < e && text[b] == '\0') ++b;
  if (e - b > kMaxLineBytes) {
    *why = At(line_, "a line longer than 1 MiB, not a capture record");
    return Step::kBad;
  }
  if (e == b) return Step::kNone;  // a blank line
  if (!ParseLine(text, b, e, line_, r, why)) return Step::kBad;
  // Several processes may append to one file at once: each write of a
  // process's records after its "start" begins with a "part" record that
  // names its section (the pid and wall time of its start), and the order
  // of ends holds within each section.
  if (r->type == tlv::capture::kStartType) {
    sections_.push_back({r->Int("pid", -1), r->Str("wall"), 0});
    section_ = static_cast<int>(sections_.size()) - 1;
  } else if (r->type == tlv::capture::kPartType) {
    // The latest section of that name: a process that loaded the library
    // again began a new one after the first had ended.
    const long long pid = r->Int("pid", -1);
    const std::string wall = r->Str("wall");
    section_ = -1;
    for (size_t k = sections_.size(); k > 0 && section_ < 0; --k)
      if (sections_[k - 1].pid == pid && sections_[k - 1].wall == wall) section_ = static_cast<int>(k - 1);
    if (section_ < 0) {
      *why = At(line_, "a \"part\" of a section whose \"start\" is not above it");
      return Step::kBad;
    }
    return Step::kNone;
  } else if (section_ < 0) {
    *why = At(line_, "the capture does not begin with its \"start\" record");
    return Step::kBad;
  }
  r->section = section_;
  uint64_t& last_done = sections_[static_cast<size_t>(section_)].last_done;
  if (r->end < last_done) {
    *why = At(line_, "the record ends before the one above it: the records are out of order");
    return Step::kBad;
  }
  last_done = r->end;
  if (only_section >= 0 && section_ != only_section) return Step::kNone;  // given in its own reading
  if (!ReadData(r, why)) return Step::kBad;
  return Step::kRecord;
}

std::string Lines::TooLong() const { return At(line_ + 1, "a line longer than 1 MiB, not a capture record"); }

void Lines::Restart() {
  line_ = 0;
  section_ = -1;
  sections_.clear();
}

bool Parse(const std::string& whole, std::vector<Record>* out, std::string* why) {
  out->clear();
  const size_t used = WithoutClosingZeros(whole.data(), whole.size());
  if (!CheckWhole(used, used > 0 && whole[used - 1] == '\n', why)) return false;
  const std::string text = used == whole.size() ? whole : whole.substr(0, used);
  Lines lines;
  size_t p = 0;
  while (p < text.size()) {
    // text ends with a line's end (CheckWhole).
    const size_t e = text.find('\n', p);
    Record r;
    const Lines::Step step = lines.Take(text, p, e, &r, why);
    p = e + 1;
    if (step == Lines::Step::kBad) return false;
    if (step == Lines::Step::kRecord) out->push_back(std::move(r));
  }
  // Each section's records together, the sections in the order of their
  // starts, the records of one in the order of their lines.
  std::stable_sort(out->begin(), out->end(), [](const Record& a, const Record& b) { return a.section < b.section; });
  return true;
}

bool ReadFile(const std::string& path, std::vector<Record>* out, std::string* why) {
  bool regular = false;
  uint64_t size = 0;
  if (!CheckPath(path, &regular, &size, why)) return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *why = path + ": cannot be read";
    return false;
  }
  std::string text;
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, static_cast<size_t>(f.gcount()));
    if (text.size() > kMaxFileBytes) break;
  }
  if (!Parse(text, out, why)) {
    *why = path + ": " + *why;
    return false;
  }
  return true;
}

}  // namespace capture_read
