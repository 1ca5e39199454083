// A small JSON reader for checking the tool's --json output: it accepts
// exactly the JSON grammar and gives a tree to look into.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace cli_test {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  double number = 0;
  bool boolean = false;
  std::string string;
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  bool Has(const std::string& key) const;
  // The member, or a null value when there is none.
  const JsonValue& operator[](const std::string& key) const;
  const JsonValue& operator[](size_t i) const { return items.at(i); }
  size_t size() const { return type == Type::Array ? items.size() : members.size(); }
  long long Int() const { return static_cast<long long>(number); }
};

// Parses a whole document (blanks around it allowed); false with the
// position of the fault in *why.
bool ParseJson(const std::string& text, JsonValue* out, std::string* why);

}  // namespace cli_test
