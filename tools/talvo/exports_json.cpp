// The export table as JSON (talvo exports --json): everything a binding in
// another language needs to call each export of the library, taken from the
// one table of exports.cpp.
#include <string>
#include <vector>

#include "exports.h"
#include "json.h"

namespace talvo_tool {
namespace {

const char* ResultName(Result r) {
  switch (r) {
    case Result::OneZero: return "one-zero";
    case Result::Flag: return "flag";
    case Result::Code: return "code";
    case Result::Text: return "text";
    case Result::NonZero: return "non-zero";
    case Result::Record: return "record";
    case Result::Size: return "size";
  }
  return "";
}

// The C type of the result, as talvo.h declares it.
const char* ReturnType(Result r) {
  switch (r) {
    case Result::Code: return "unsigned char";
    case Result::Text: return "char*";
    case Result::Record: return "BitstreamRecord*";
    case Result::Size: return "unsigned short";
    case Result::OneZero:
    case Result::Flag:
    case Result::NonZero: return "int";
  }
  return "";
}

const char* WaitName(Wait w) {
  switch (w) {
    case Wait::None: return "none";
    case Wait::Fixed: return "fixed";
    case Wait::AtLeastInit: return "at-least-initial";
    case Wait::Search: return "search";
  }
  return "";
}

struct CParam {
  std::string name, kind;
  int size = -1;
};

// The C parameters: "name:kind[:size]" words, a bare name being an int; a
// row without them takes its tool parameters as ints.
std::vector<CParam> CParamList(const ExportDef& e) {
  std::vector<CParam> list;
  if (e.c_params == nullptr) {
    for (const auto& n : ParamNames(e)) list.push_back({n, "int"});
    return list;
  }
  const std::string s = e.c_params;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) {
      const std::string w = s.substr(i, j - i);
      const size_t c1 = w.find(':');
      const size_t c2 = c1 == std::string::npos ? c1 : w.find(':', c1 + 1);
      CParam p{w.substr(0, c1), c1 == std::string::npos ? std::string("int") : w.substr(c1 + 1, c2 - (c1 + 1))};
      if (c2 != std::string::npos) p.size = std::stoi(w.substr(c2 + 1));
      list.push_back(p);
    }
    i = j;
  }
  return list;
}

bool IsOutput(const CParam& p) { return p.kind.rfind("out-", 0) == 0; }

// The C parameters with the documented range of each input.  The tool's
// parameters are the C inputs in order, except where a record stands for
// several of them (the bitstream exports): a record's fields are ranged by
// the binding's own record type.
Json CParams(const ExportDef& e) {
  const std::vector<CParam> cps = CParamList(e);
  const std::vector<ArgRange> ranges = ArgRanges(e);
  size_t inputs = 0;
  for (const auto& p : cps) inputs += IsOutput(p) ? 0 : 1;
  const bool ranged = inputs == ranges.size();
  Json list = Json::Array();
  size_t k = 0;
  for (const auto& cp : cps) {
    Json p = Json::Object();
    p.Set("name", cp.name);
    p.Set("kind", cp.kind);
    if (cp.size >= 0) p.Set("size", cp.size);
    if (ranged && !IsOutput(cp)) {
      const ArgRange& r = ranges[k++];
      if (r.kind == "int") {
        p.Set("min", r.min);
        p.Set("max", r.max);
      }
      if (r.max_length) p.Set("maxLength", static_cast<long long>(r.max_length));
      if (!r.choices.empty()) {
        Json c = Json::Array();
        for (const auto& x : r.choices) c.Push(x);
        p.Set("choices", c);
      }
      if (!r.text.empty()) p.Set("range", r.text);
    }
    list.Push(p);
  }
  return list;
}

}  // namespace

Json ExportsJson() {
  Json list = Json::Array();
  for (const auto& e : Exports()) {
    Json j = Json::Object();
    j.Set("name", e.name);
    j.Set("family", e.family);
    Json ps = Json::Array();
    for (const auto& p : ParamNames(e)) ps.Push(p);
    j.Set("params", ps);
    j.Set("needsLogin", e.device);
    j.Set("result", ResultName(e.result));
    j.Set("returns", ReturnType(e.result));
    j.Set("wait", WaitName(e.wait));
    j.Set("waitMs", e.wait_ms);
    j.Set("args", CParams(e));
    list.Push(j);
  }
  return list;
}

}  // namespace talvo_tool
