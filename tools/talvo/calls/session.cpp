#include "session.h"

#include <algorithm>
#include <cstdio>

#include "ports/ports.h"
#include "progress.h"
#include "talvo.h"

namespace talvo_tool {

std::string ErrorText(int code) {
  const char* t = GetErrorString(code);
  std::string s;
  for (const char* c = t ? t : ""; *c; ++c) {
    if (*c == '\r' && c[1] == '\n') continue;
    s += *c;
  }
  return s;
}

void PrintFailure(const Failure& f) {
  if (f.code < 0) {
    std::fprintf(stderr, "talvo: %s\n", f.text.c_str());
    return;
  }
  // Later lines of a text of several lines are indented under the first.
  std::string text;
  for (char c : f.text) text += c == '\n' ? std::string("\n    ") : std::string(1, c);
  if (!f.cause.empty()) std::fprintf(stderr, "talvo: %s\n", f.cause.c_str());
  std::fprintf(stderr, "talvo: %s failed with error %d: %s\n", f.name.c_str(), f.code, text.c_str());
  if (!f.reason.empty() && f.reason != f.cause) std::fprintf(stderr, "talvo: %s\n", f.reason.c_str());
}

Json FailureJson(const Failure& f) {
  Json j = Json::Object();
  // A failure without a code is the tool's own (an argument it refused).
  j.Set("kind", f.code < 0 ? "usage" : "call");
  j.Set("export", f.name.empty() ? Json() : Json(f.name));
  j.Set("code", f.code < 0 ? Json() : Json(f.code));
  j.Set("text", f.text);
  if (!f.reason.empty()) j.Set("reason", f.reason);
  return j;
}

Json OutputsJson(const std::vector<Output>& out) {
  Json j = Json::Object();
  for (const auto& o : out) {
    switch (o.v.kind) {
      case Value::Kind::Int: j.Set(o.name, o.v.i); break;
      case Value::Kind::Text: j.Set(o.name, o.v.s); break;
      case Value::Kind::Bytes: j.Set(o.name, Json::Bytes(o.v.b)); break;
    }
  }
  return j;
}

bool Session::Call(const ExportDef& e, const std::vector<Arg>& args, std::vector<Output>* out, long long* result) {
  std::vector<Output> local;
  std::vector<Output>& o = out ? *out : local;
  o.clear();

  unsigned limit = 0;
  std::string what;
  switch (e.wait) {
    case Wait::None: break;
    case Wait::Fixed: limit = e.wait_ms + 400; break;
    case Wait::AtLeastInit: limit = std::max(e.wait_ms, initial_timeout_ms) + 400; break;
    case Wait::Search: limit = e.wait_ms; break;
  }
  if (e.wait == Wait::Search) {
    what = std::string(e.name) + ": finding the box and agreeing the rate";
  } else if (std::string_view(e.name) == "SystemReset") {
    what = "SystemReset: the box restarts";
  } else {
    what = std::string(e.name) + ": waiting for the box";
  }

  long long r = 0;
  {
    Progress::Scope wait(what, limit);
    r = e.call(args, o);
  }
  if (result) *result = r;

  bool ok = true;
  switch (e.result) {
    case Result::OneZero: ok = r != 0; break;
    case Result::NonZero: ok = r != 0; break;
    case Result::Record: ok = r != 0; break;
    case Result::Flag:
    case Result::Code:
    case Result::Text:
    case Result::Size: ok = true; break;
  }
  if (ok) {
    const std::string_view n = e.name;
    if (n == "SetInitialTimeout") initial_timeout_ms = 2u * (static_cast<unsigned>(args[0].i) & 0xFFFFu);
    if (n == "SetHIInterfaceToDefault") initial_timeout_ms = 0;
    return true;
  }
  failure.name = e.name;
  failure.code = GetLastTalvoError();
  failure.text = ErrorText(failure.code);
  failure.reason = ExplainPortFailure(failure.code);
  if (failure.code == TALVO_ERR_BAD_ARGUMENT && std::string_view(e.name) == "SetComSettings")
    failure.reason = kComSettingsAccepted;
  failure.cause = cause_of_failure ? cause_of_failure() : std::string();
  if (!failure.cause.empty()) failure.reason = failure.cause;
  failed = true;
  if (!quiet) PrintFailure(failure);
  return false;
}

bool Session::Call(std::string_view name, const std::vector<std::string>& words, std::vector<Output>* out,
                   long long* result) {
  const ExportDef* e = FindExport(name);
  std::vector<Arg> args;
  std::string why;
  if (!e) why = "no export is called " + std::string(name);
  if (e && ParseArgs(*e, words, &args, &why)) return Call(*e, args, out, result);
  failure = {std::string(name), -1, why, "", ""};
  failed = true;
  if (!quiet) PrintFailure(failure);
  return false;
}

bool Session::EnsureLogin(int id) {
  if (AnyLoggedIn()) return true;
  return Call("Login", {std::to_string(id)});
}

void Session::LogoutIfNeeded() {
  if (!AnyLoggedIn()) return;
  const bool keep = quiet;
  quiet = quiet || failed;  // a failure already reported is not followed by a second one
  Call("Logout");
  quiet = keep;
}

}  // namespace talvo_tool
