// `talvo trace`: the timeline as text (one block per export call, then a
// table per export) or as JSON.
#include <cstdio>

#include "trace.h"

namespace talvo_tool {

namespace {

// Renders a finished Trace, as text for a reader or as one JSON document. The text form walks the
// calls in order and weaves in the events that belong to no call by their time, then adds the
// table built from Summarize. The JSON form keeps calls, outside events and waits in separate
// lists and leaves the merging to its reader. Times are held in microseconds: text divides them by
// 1000, so 1500 prints as 1.500, while JSON keeps the integers.
std::string Ms(long long us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", static_cast<double>(us) / 1000.0);
  return b;
}

// The width is a minimum: a longer text comes back whole, so a big number pushes its row out of
// line but loses no digits.
std::string Right(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }
std::string Left(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

// Plain traffic gets no mark, and a kind not named here falls through to "-- ".
const char* Mark(const TraceEvent& ev) {
  if (ev.kind == "frame" || ev.kind == "reply" || ev.kind == "stray" || ev.kind == "unparsed") return "";
  if (ev.kind == "time-out") return "!! ";
  if (ev.kind == "rate") return "~~ ";
  if (ev.kind == "failure") return "!! ";
  return "-- ";
}

void EventLine(std::string& out, const TraceEvent& ev, uint64_t origin, const char* indent) {
  out += indent;
  std::string when = "+";
  // The times are unsigned, so taking the smaller one first makes an event stamped before the
  // origin show +0.000 where a plain subtraction would wrap: with origin 5000 and t 4000 it
  // computes 4000 - 4000.
  when += Ms(static_cast<long long>(ev.t - std::min(ev.t, origin)));
  out += Right(when, 11);
  out += "  ";
  out += Mark(ev);
  out += ev.text;
  out += '\n';
}

Json EventJson(const TraceEvent& ev) {
  Json j = Json::Object();
  j.Set("kind", ev.kind);
  j.Set("t", static_cast<long long>(ev.t));
  j.Set("end", static_cast<long long>(ev.end));
  j.Set("text", ev.text);
  if (!ev.bytes.empty()) j.Set("bytes", Json::Bytes(ev.bytes));
  // A negative time means there is none and its key is left out; a measured 0 is still written.
  if (ev.reply_us >= 0) j.Set("replyUs", ev.reply_us);
  if (ev.first_us >= 0) j.Set("firstByteUs", ev.first_us);
  if (ev.gap_us >= 0) j.Set("maxGapUs", ev.gap_us);
  if (ev.bad) j.Set("bad", true);
  if (ev.retransmission) j.Set("retransmission", true);
  return j;
}

}  // namespace

std::string TraceText(const Trace& trace) {
  std::string out;
  for (const std::string& p : trace.process_lines) {
    out += p;
    out += '\n';
  }
  // The lambda holds this index by reference, so it moves forward across calls and prints each
  // outside event once. It stops at the first later event, which relies on trace.outside being
  // sorted by time.
  size_t o = 0;
  auto outside_until = [&](uint64_t t) {
    while (o < trace.outside.size() && trace.outside[o].t <= t) EventLine(out, trace.outside[o++], 0, "");
  };
  for (const TraceCall& c : trace.calls) {
    // The comparison includes equality, so an outside event stamped exactly at the call's start is
    // printed above the call.
    outside_until(c.t);
    out += '\n';
    out += Right(Ms(static_cast<long long>(c.t)), 11);
    out += " ms  ";
    out += c.name;
    if (!c.args.empty()) out += " " + c.args;
    out += " -> " + c.result;
    if (c.failed) out += "  FAILED with error " + std::to_string(c.last_error);
    out += "  (" + Ms(static_cast<long long>(c.end - c.t)) + " ms)\n";
    for (const TraceEvent& ev : c.events) EventLine(out, ev, c.t, "  ");
  }
  // The largest possible time releases the events left after the last call, or all of them when
  // there are no calls.
  outside_until(UINT64_MAX);
  out += '\n';
  // These widths must match those of the rows below, or the headings drift off their columns.
  out += Left("export", 32) + Right("calls", 6) + "  " + Left("failures", 16) + Right("median ms", 10) +
         Right("worst ms", 10) + Right("bytes out", 10) + Right("bytes in", 9) + "\n";
  for (const TraceSummaryRow& r : Summarize(trace)) {
    std::string f;
    // The count comes before the code: two failures with code 7 and one with code 253 give
    // "2x7,1x253".
    for (const auto& [code, n] : r.failures) {
      if (!f.empty()) f += ',';
      f += std::to_string(n);
      f += 'x';
      f += std::to_string(code);
    }
    out += Left(r.name, 32) + Right(std::to_string(r.calls), 6) + "  " + Left(f.empty() ? "-" : f, 16) +
           Right(r.Median() < 0 ? "-" : Ms(r.Median()), 10) + Right(r.Worst() < 0 ? "-" : Ms(r.Worst()), 10) +
           Right(std::to_string(r.bytes_out), 10) + Right(std::to_string(r.bytes_in), 9) + "\n";
  }
  return out;
}

Json TraceJson(const Trace& trace) {
  Json doc = Json::Object();
  Json procs = Json::Array();
  for (const Json& p : trace.processes) procs.Push(p);
  doc.Set("processes", procs);
  Json calls = Json::Array();
  for (const TraceCall& c : trace.calls) {
    Json j = Json::Object();
    j.Set("name", c.name);
    j.Set("args", c.args_json);
    j.Set("result", c.result_json);
    j.Set("lastError", c.last_error);
    j.Set("failed", c.failed);
    j.Set("t", static_cast<long long>(c.t));
    j.Set("end", static_cast<long long>(c.end));
    j.Set("text", c.name + (c.args.empty() ? "" : " " + c.args) + " -> " + c.result);
    Json evs = Json::Array();
    for (const TraceEvent& ev : c.events) evs.Push(EventJson(ev));
    j.Set("events", evs);
    calls.Push(j);
  }
  doc.Set("calls", calls);
  Json outside = Json::Array();
  for (const TraceEvent& ev : trace.outside) outside.Push(EventJson(ev));
  doc.Set("outside", outside);
  Json waits = Json::Array();
  for (const TraceWait& w : trace.waits) {
    // A wait is a bare array of start, end and timed-out flag, so the order of the three pushes is
    // the format.
    Json j = Json::Array();
    j.Push(static_cast<long long>(w.t));
    j.Push(static_cast<long long>(w.end));
    j.Push(w.timed_out);
    waits.Push(j);
  }
  doc.Set("waits", waits);
  Json summary = Json::Array();
  for (const TraceSummaryRow& r : Summarize(trace)) {
    Json j = Json::Object();
    j.Set("export", r.name);
    j.Set("calls", r.calls);
    Json f = Json::Object();
    for (const auto& [code, n] : r.failures) f.Set(std::to_string(code), n);
    j.Set("failures", f);
    // A negative value, which the text table shows as "-", is written here as it is, so a reader
    // must test the sign.
    j.Set("medianReplyUs", r.Median());
    j.Set("worstReplyUs", r.Worst());
    Json all = Json::Array();
    for (long long us : r.reply_us) all.Push(us);
    j.Set("replyUs", all);
    j.Set("bytesOut", r.bytes_out);
    j.Set("bytesIn", r.bytes_in);
    summary.Push(j);
  }
  doc.Set("summary", summary);
  doc.Set("end", static_cast<long long>(trace.end));
  return doc;
}

}  // namespace talvo_tool
