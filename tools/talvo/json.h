// A small JSON value for the tool's machine-readable output: objects keep
// the order in which their members were set, numbers are integers.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvo_tool {

class Json {
 public:
  enum class Kind { Null, Bool, Int, Str, Arr, Obj };

  Json() = default;
  Json(bool b) : kind_(Kind::Bool), int_(b ? 1 : 0) {}  // NOLINT(google-explicit-constructor)
  Json(int v) : kind_(Kind::Int), int_(v) {}            // NOLINT
  Json(long v) : kind_(Kind::Int), int_(v) {}           // NOLINT
  Json(long long v) : kind_(Kind::Int), int_(v) {}      // NOLINT
  Json(unsigned v) : kind_(Kind::Int), int_(v) {}       // NOLINT
  Json(unsigned long v) : kind_(Kind::Int), int_(static_cast<long long>(v)) {}  // NOLINT
  // Without this overload a string literal would pick the bool constructor, since a pointer
  // converts to bool before it converts to std::string. The pointer must not be null.
  Json(const char* s) : kind_(Kind::Str), str_(s) {}    // NOLINT
  Json(std::string s) : kind_(Kind::Str), str_(std::move(s)) {}  // NOLINT

  static Json Object() { Json j; j.kind_ = Kind::Obj; return j; }
  static Json Array() { Json j; j.kind_ = Kind::Arr; return j; }
  static Json Bytes(const std::vector<unsigned char>& b) {
    Json a = Array();
    for (unsigned char c : b) a.Push(static_cast<int>(c));
    return a;
  }

  Json& Set(const std::string& key, Json v) {
    for (auto& m : members_)
      if (m.first == key) {
        m.second = std::move(v);
        return *this;
      }
    members_.emplace_back(key, std::move(v));
    return *this;
  }
  Json& Push(Json v) {
    items_.push_back(std::move(v));
    return *this;
  }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool Empty() const { return kind_ == Kind::Arr ? items_.empty() : members_.empty(); }

  std::string Dump(int indent = 2) const {
    std::string out;
    Write(out, indent, 0);
    return out;
  }

  static void Quote(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c >= 0x7F) {
            // Bytes outside printable ASCII are written as code points of
            // their byte value, so that any text (of any code page) stays
            // valid JSON.
            static const char* hex = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }

 private:
  void Write(std::string& out, int indent, int depth) const {
    auto newline = [&](int d) {
      // With an indent of 0 or less everything stays on one line, though number arrays keep the
      // space after each comma.
      if (indent <= 0) return;
      out += '\n';
      out.append(static_cast<size_t>(d * indent), ' ');
    };
    switch (kind_) {
      case Kind::Null: out += "null"; break;
      case Kind::Bool: out += int_ ? "true" : "false"; break;
      case Kind::Int: out += std::to_string(int_); break;
      case Kind::Str: Quote(out, str_); break;
      case Kind::Arr: {
        // Arrays of plain numbers stay on one line.
        bool flat = true;
        for (const auto& i : items_) flat = flat && i.kind_ == Kind::Int;
        out += '[';
        for (size_t n = 0; n < items_.size(); ++n) {
          if (n) out += ',';
          if (flat) {
            if (n) out += ' ';
          } else {
            newline(depth + 1);
          }
          items_[n].Write(out, indent, depth + 1);
        }
        // An empty array counts as flat and prints as [].
        if (!flat && !items_.empty()) newline(depth);
        out += ']';
        break;
      }
      case Kind::Obj: {
        out += '{';
        for (size_t n = 0; n < members_.size(); ++n) {
          if (n) out += ',';
          newline(depth + 1);
          Quote(out, members_[n].first);
          out += indent > 0 ? ": " : ":";
          members_[n].second.Write(out, indent, depth + 1);
        }
        if (!members_.empty()) newline(depth);
        out += '}';
        break;
      }
    }
  }

  Kind kind_ = Kind::Null;
  long long int_ = 0;
  std::string str_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace talvo_tool
