// Output helpers the commands share.
#include <cstdio>

#include "tool.h"

namespace talvo_tool {

namespace {
bool json_mode = false;
bool json_written = false;
std::string last_complaint;
}  // namespace

int Usage(const std::string& why) {
  std::fprintf(stderr, "talvo: %s\n(talvo --help tells more)\n", why.c_str());
  last_complaint = why;
  return kExitUsage;
}

int SetupError(const std::string& why) {
  std::fprintf(stderr, "talvo: %s\n", why.c_str());
  last_complaint = why;
  return kExitSetup;
}

void JsonMode(bool on) { json_mode = on; }
bool InJsonMode() { return json_mode; }

Json ToolErrorJson(const std::string& kind, const std::string& text) {
  Json e = Json::Object();
  e.Set("kind", kind);
  e.Set("export", Json());
  e.Set("code", Json());
  e.Set("text", text);
  return e;
}

void EndJson(int exit_status) {
  if (!json_mode || json_written) return;
  Json doc = Json::Object();
  doc.Set("ok", exit_status == kExitOk);
  if (exit_status != kExitOk) {
    const char* kind = exit_status == kExitUsage ? "usage" : exit_status == kExitSetup ? "setup" : "call";
    doc.Set("error", ToolErrorJson(kind, last_complaint.empty() ? "failed" : last_complaint));
  }
  PrintJson(doc);
}

// The separator goes before each item but the first, as in a=1  b=2.
std::string Joined(const std::vector<Output>& out) {
  std::string s;
  for (const auto& o : out) s += (s.empty() ? "" : "  ") + o.name + "=" + o.v.Show();
  return s;
}

// The pointer leads into the caller's vector, so it holds only while that vector lives unchanged;
// with equal names the first wins.
const Output* Find(const std::vector<Output>& out, const std::string& name) {
  for (const auto& o : out)
    if (o.name == name) return &o;
  return nullptr;
}

// The first line gets no indent, as the caller has already placed it.
std::string Indented(const std::string& text, size_t indent) {
  std::string s;
  for (char c : text) {
    s += c;
    if (c == '\n') s.append(indent, ' ');
  }
  return s;
}

// Ends a command: logs out, and reports a failure as JSON when asked.
int Finish(Context& ctx, Json* doc) {
  // The logout comes first, so that the failure state read below is the one left after it. A null
  // doc means there is nothing to print.
  ctx.session.LogoutIfNeeded();
  if (ctx.session.failed) {
    if (doc && ctx.cl.json) {
      doc->Set("ok", false);
      doc->Set("error", FailureJson(ctx.session.failure));
      PrintJson(*doc);
    }
    // Negative failure codes end the tool as a usage error, the others as a failed command.
    return ctx.session.failure.code < 0 ? kExitUsage : kExitFailed;
  }
  if (doc && ctx.cl.json) {
    doc->Set("ok", true);
    PrintJson(*doc);
  }
  return kExitOk;
}

void JsonWritten() { json_written = true; }

void PrintJson(const Json& j) {
  json_written = true;
  std::fputs(j.Dump().c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintField(const std::string& label, const std::string& value) {
  std::printf("%-18s %s\n", (label + ":").c_str(), value.c_str());
}

}  // namespace talvo_tool
