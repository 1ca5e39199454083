/*
 * Parses JSON by recursive descent: one cursor, p_, moves forward over the text while Value picks
 * a branch from the next character, and Array and Object call back into Value for what they hold.
 * A method that fails records the reason and offset and returns false, and its callers return at
 * once, so the first failure is the one reported. The lookups at the end search the finished tree
 * in document order.
 */
#include "json_reader.h"

#include <cstdlib>

namespace cli_test {
namespace {

class Reader {
 public:
  explicit Reader(const std::string& t) : t_(t) {}

  bool Document(JsonValue* v) {
    Blank();
    if (!Value(v, 0)) return false;
    Blank();
    return p_ == t_.size() || Fail("text after the document");
  }
  std::string why;

 private:
  bool Fail(const char* what) {
    why = std::string(what) + " at offset " + std::to_string(p_);
    return false;
  }
  void Blank() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\n' || t_[p_] == '\r' || t_[p_] == '\t')) ++p_;
  }
  // Moves the cursor only on a full match. Near the end of the text compare() sees a shorter
  // piece, which is unequal, so "tru" fails without reading past the end.
  bool Lit(const char* s) {
    size_t n = 0;
    while (s[n]) ++n;
    if (t_.compare(p_, n, s) != 0) return false;
    p_ += n;
    return true;
  }
  bool Value(JsonValue* v, int depth) {
    // The outermost value has depth 0, so 65 nested arrays (depths 0 to 64) pass and a value
    // inside the 65th is refused. This bounds the recursion.
    if (depth > 64) return Fail("nesting too deep");
    if (p_ >= t_.size()) return Fail("end of text");
    const char c = t_[p_];
    if (c == '{') return Object(v, depth);
    if (c == '[') return Array(v, depth);
    if (c == '"') {
      v->type = JsonValue::Type::String;
      return String(&v->string);
    }
    if (Lit("true")) {
      v->type = JsonValue::Type::Bool;
      v->boolean = true;
      return true;
    }
    if (Lit("false")) {
      v->type = JsonValue::Type::Bool;
      return true;
    }
    // Nothing to set: the callers pass a fresh JsonValue, whose type is already Null. "false"
    // above leans on the same default for boolean.
    if (Lit("null")) return true;
    return Number(v);
  }
  bool Number(JsonValue* v) {
    const size_t s = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    auto digits = [&] {
      const size_t d = p_;
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
      return p_ > d;
    };
    // A leading zero stands alone: of "012" only "0" is taken, and the caller then fails on the
    // "1" left behind.
    if (p_ < t_.size() && t_[p_] == '0') {
      ++p_;
    } else if (!digits()) {
      return Fail("not a value");
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (!digits()) return Fail("digits after '.'");
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!digits()) return Fail("digits of an exponent");
    }
    v->type = JsonValue::Type::Number;
    v->number = std::strtod(t_.substr(s, p_ - s).c_str(), nullptr);
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool String(std::string* s) {
    ++p_;  // the quote
    for (;;) {
      if (p_ >= t_.size()) return Fail("a string is not closed");
      // Unsigned, because a plain char may be negative from 0x80 up, and UTF-8 bytes would then
      // fall under the control character test below.
      const unsigned char c = static_cast<unsigned char>(t_[p_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("a control character in a string");
      if (c != '\\') {
        *s += static_cast<char>(c);
        continue;
      }
      if (p_ >= t_.size()) return Fail("an escape is cut short");
      const char e = t_[p_++];
      switch (e) {
        case '"': *s += '"'; break;
        case '\\': *s += '\\'; break;
        case '/': *s += '/'; break;
        case 'b': *s += '\b'; break;
        case 'f': *s += '\f'; break;
        case 'n': *s += '\n'; break;
        case 'r': *s += '\r'; break;
        case 't': *s += '\t'; break;
        case 'u': {
          if (p_ + 4 > t_.size()) return Fail("\\u is cut short");
          int v = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = Hex(t_[p_++]);
            if (h < 0) return Fail("\\u needs four hexadecimal digits");
            v = v * 16 + h;
          }
          // The tool writes bytes as \u00XX; keep them as the byte.
          if (v < 256) *s += static_cast<char>(v);
          else *s += '?';
          break;
        }
        default: return Fail("an unknown escape");
      }
    }
  }
  bool Array(JsonValue* v, int depth) {
    v->type = JsonValue::Type::Array;
    ++p_;
    Blank();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      JsonValue item;
      Blank();
      // After a comma a value must follow: in "[1,]" this call meets the ']' and fails with "not a
      // value".
      if (!Value(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      Blank();
      if (p_ < t_.size() && t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < t_.size() && t_[p_] == ']') {
        ++p_;
        return true;
      }
      return Fail("',' or ']' expected");
    }
  }
  bool Object(JsonValue* v, int depth) {
    v->type = JsonValue::Type::Object;
    ++p_;
    Blank();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      Blank();
      if (p_ >= t_.size() || t_[p_] != '"') return Fail("a member name expected");
      std::string key;
      if (!String(&key)) return false;
      Blank();
      if (p_ >= t_.size() || t_[p_] != ':') return Fail("':' expected");
      ++p_;
      Blank();
      JsonValue item;
      if (!Value(&item, depth + 1)) return false;
      // A repeated name is kept as a further member; lookup by name returns the first.
      v->members.emplace_back(std::move(key), std::move(item));
      Blank();
      if (p_ < t_.size() && t_[p_] == ',') {
        ++p_;
        continue;
      }
      if (p_ < t_.size() && t_[p_] == '}') {
        ++p_;
        return true;
      }
      return Fail("',' or '}' expected");
    }
  }

  // Borrowed, not copied: the text must outlive the Reader.
  const std::string& t_;
  size_t p_ = 0;
};

}  // namespace

// Tells a missing member from one that is null, which operator[] cannot.
bool JsonValue::Has(const std::string& key) const {
  for (const auto& m : members)
    if (m.first == key) return true;
  return false;
}

const JsonValue& JsonValue::operator[](const std::string& key) const {
  // Static, so the returned reference stays valid and a chain such as v["error"]["text"] works
  // even when "error" is missing.
  static const JsonValue none;
  for (const auto& m : members)
    if (m.first == key) return m.second;
  return none;
}

// The old content of *out is dropped first. After a failure *out may hold the part read so far;
// *why is written only then.
bool ParseJson(const std::string& text, JsonValue* out, std::string* why) {
  Reader r(text);
  *out = JsonValue();
  if (r.Document(out)) return true;
  *why = r.why;
  return false;
}

}  // namespace cli_test
