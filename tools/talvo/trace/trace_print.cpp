// `talvo trace`: the timeline as text (one block per export call, then a
// table per export) or as JSON, each written while the timeline is built.
#include <algorithm>
#include <cstdio>

#include "trace.h"

namespace talvo_tool {

namespace {

// Renders a capture's timeline either as aligned text or as one JSON document. Both outputs follow
// the same order: the constructor writes the head, calls, outside events and waits are then handed
// over one at a time, and a single Finish writes what had to wait for the end, above all the
// summary per export. Calls are written as they arrive and not kept, apart from what the summary
// needs. The JSON output also holds back outside events and waits, because their arrays come after
// the still open array of calls.
std::string Ms(long long us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", static_cast<double>(us) / 1000.0);
  return b;
}

// Right and Left pad but do not cut, so a value wider than its column pushes the rest of the row
// along. Right("ab", 5) gives three spaces and "ab".
std::string Right(const std::string& s, size_t w) { return s.size() >= w ? s : std::string(w - s.size(), ' ') + s; }
std::string Left(const std::string& s, size_t w) { return s.size() >= w ? s : s + std::string(w - s.size(), ' '); }

// Traffic carries no mark, so that everything else stands out beside it. An expected time-out gets
// the same quiet mark as an open, a close or a pause, while an unexpected one is marked like a
// failure.
const char* Mark(const TraceEvent& ev) {
  if (ev.kind == "frame" || ev.kind == "reply" || ev.kind == "stray" || ev.kind == "unparsed") return "";
  if (ev.kind == "time-out") return ev.expected ? "-- " : "!! ";
  if (ev.kind == "rate") return "~~ ";
  if (ev.kind == "failure") return "!! ";
  if (ev.kind == "instrument") return ev.bad ? "|! " : "|| ";
  return "-- ";
}

void EventLine(std::string& out, const TraceEvent& ev, uint64_t origin, const char* indent) {
  out += indent;
  std::string when = "+";
  // The times are unsigned, so an event earlier than origin is shown as +0.000 rather than
  // wrapping to a huge number. Outside passes an origin of 0, which makes its times count from the
  // start of the trace.
  when += Ms(static_cast<long long>(ev.t - std::min(ev.t, origin)));
  out += Right(when, 11);
  out += "  ";
  out += Mark(ev);
  out += ev.text;
  if (ev.expected) out += " (as the protocol waits)";
  out += '\n';
}

Json EventJson(const TraceEvent& ev) {
  Json j = Json::Object();
  j.Set("kind", ev.kind);
  j.Set("t", static_cast<long long>(ev.t));
  j.Set("end", static_cast<long long>(ev.end));
  j.Set("text", ev.text);
  if (!ev.bytes.empty()) j.Set("bytes", Json::Bytes(ev.bytes));
  // A negative time means it was not measured. The key is then left out, while a measured 0 is
  // still written.
  if (ev.reply_us >= 0) j.Set("replyUs", ev.reply_us);
  if (ev.first_us >= 0) j.Set("firstByteUs", ev.first_us);
  if (ev.gap_us >= 0) j.Set("maxGapUs", ev.gap_us);
  if (ev.bad) j.Set("bad", true);
  if (ev.expected) j.Set("expected", true);
  if (ev.retransmission) j.Set("retransmission", true);
  if (!ev.detail.IsNull()) j.Set("instrument", ev.detail);
  return j;
}

Json CallJson(const TraceCall& c) {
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
  return j;
}

// Each block is put together in one string and written at once. The stream belongs to the caller:
// it must stay open until Finish has run, and it is not closed here.
class TextOut : public TraceOutput {
 public:
  TextOut(const TraceOverview& o, std::FILE* out) : out_(out) {
    std::string s;
    for (const TraceProcess& p : o.processes) {
      s += p.line;
      s += '\n';
    }
    std::fputs(s.c_str(), out_);
  }
  void Call(const TraceCall& c) override {
    std::string out = "\n";
    out += Right(Ms(static_cast<long long>(c.t)), 11);
    out += " ms  ";
    out += c.name;
    if (!c.args.empty()) out += " " + c.args;
    out += " -> " + c.result;
    if (c.failed) out += "  FAILED with error " + std::to_string(c.last_error);
    out += "  (" + Ms(static_cast<long long>(c.end - c.t)) + " ms)\n";
    for (const TraceEvent& ev : c.events) {
      // A port line the same as the last one shown says nothing new.
      if (ev.kind == "open" || ev.kind == "line") {
        // The last port line is remembered across calls, so a repeat in a later call is folded
        // too. Only direct repeats fold: open A, line X, open A shows all three, since each
        // differs from the one before it. Rate changes and outside events take no part in this.
        if (ev.text == last_port_line_) {
          ++folded_;
          continue;
        }
        last_port_line_ = ev.text;
      }
      EventLine(out, ev, c.t, "  ");
    }
    std::fputs(out.c_str(), out_);
    summary_.Add(c);
  }
  void Outside(const TraceEvent& ev) override {
    std::string out;
    EventLine(out, ev, 0, "");
    std::fputs(out.c_str(), out_);
  }
  void Wait(const TraceWait&) override {}
  bool Finish() override {
    std::string out = "\n";
    if (folded_ > 0)
      out += "(" + std::to_string(folded_) + " port lines the same as the one above them are not repeated)\n\n";
    // The call's time (start to end) and the reply's (end of the frame's
    // write to the reply's last byte), each median and worst.
    out += Left("", 32) + Right("", 6) + "  " + Left("", 16) + Right("call ms", 14) + "      " +
           Right("reply ms", 14) + "\n";
    out += Left("export", 32) + Right("calls", 6) + "  " + Left("failures", 16) + Right("median", 10) +
           Right("worst", 10) + Right("median", 10) + Right("worst", 10) + Right("bytes out", 10) +
           Right("bytes in", 9) + "\n";
    for (const TraceSummaryRow& r : summary_.rows()) {
      std::string f;
      for (const auto& [code, n] : r.failures) {
        if (!f.empty()) f += ',';
        // The count comes before the code: two failures with error 253 and one with error 5 appear
        // as "2x253" and "1x5", joined by a comma.
        f += std::to_string(n);
        f += 'x';
        f += std::to_string(code);
      }
      out += Left(r.name, 32) + Right(std::to_string(r.calls), 6) + "  " + Left(f.empty() ? "-" : f, 16) +
             Right(Ms(r.MedianCall()), 10) + Right(Ms(r.WorstCall()), 10) + Right(r.Median() < 0 ? "-" : Ms(r.Median()), 10) + Right(r.Worst() < 0 ? "-" : Ms(r.Worst()), 10) +
             Right(std::to_string(r.bytes_out), 10) + Right(std::to_string(r.bytes_in), 9) + "\n";
    }
    std::fputs(out.c_str(), out_);
    // The stream's error flag is sticky, so this one check covers the earlier writes as well.
    return std::ferror(out_) == 0;
  }

 private:
  std::FILE* out_;
  TraceSummary summary_;
  std::string last_port_line_;
  long long folded_ = 0;
};

// The document {"processes", "calls", "outside", "waits", "summary", "end"}
// written as Json::Dump writes it, the calls as they come.
class JsonOut : public TraceOutput {
 public:
  // The overview is kept by reference, as Finish still reads its end time, so it must outlive this
  // object. The text put here stops inside the open "calls" array, which Call fills and Finish
  // closes.
  JsonOut(const TraceOverview& o, std::function<void(const std::string&)> put, const TraceJsonOptions& opt)
      : o_(o), put_(std::move(put)), opt_(opt) {
    Json procs = Json::Array();
    for (const TraceProcess& p : o.processes) procs.Push(p.start);
    std::string s = "{";
    s += Nl(1);
    s += Key("ok") + "true,";
    s += Nl(1);
    s += Key("processes");
    s += Indented(procs, 1);
    s += ',';
    s += Nl(1);
    s += Key("calls");
    s += '[';
    put_(s);
  }
  void Call(const TraceCall& c) override {
    // The summary takes in the call before the thinning below, so its figures cover every call.
    // With opt_.every at 10, the 1st, 11th and 21st calls are written and the others are only
    // counted.
    summary_.Add(c);
    if (calls_++ % opt_.every != 0) return;
    if (opt_.every > 1) drawn_.emplace_back(c.t, c.end);
    std::string s;
    if (any_call_) s += ',';
    s += Nl(2);
    s += Indented(CallJson(c), 2);
    put_(s);
    any_call_ = true;
  }
  void Outside(const TraceEvent& ev) override {
    if (outside_n_++ % opt_.every != 0) return;
    std::string s;
    if (!outside_.Empty()) s += ',';
    s += Nl(2);
    s += Indented(EventJson(ev), 2);
    // Outside events arrive between calls, while the "calls" array is still being written. They
    // are spooled here as finished text, commas included, and Finish copies them out unchanged.
    outside_.Add(s);
  }
  void Wait(const TraceWait& w) override { waits_.push_back(w); }
  bool Finish() override {
    std::string s;
    if (any_call_) s += Nl(1);
    s += "],";
    s += Nl(1);
    s += Key("outside");
    s += '[';
    put_(s);
    if (!outside_.Empty()) {
      outside_.CopyTo(put_);
      put_(Nl(1));
    }
    s = "],";
    s += Nl(1);
    s += Key("waits");
    s += '[';
    put_(s);
    bool any = false;
    std::string chunk;
    for (const TraceWait& w : waits_) {
      // When calls are thinned, a wait is kept only if it began during a call that was written.
      if (opt_.every > 1 && !Drawn(w.t)) continue;
      Json j = Json::Array();
      j.Push(static_cast<long long>(w.t));
      j.Push(static_cast<long long>(w.end));
      j.Push(w.timed_out);
      if (any) chunk += ',';
      chunk += Nl(2);
      chunk += Indented(j, 2);
      any = true;
      // Waits go out in pieces of about 64 KB, which avoids both a put for each wait and one
      // string holding them all.
      if (chunk.size() > 65536) {
        put_(chunk);
        chunk.clear();
      }
    }
    if (any) chunk += Nl(1);
    chunk += "],";
    chunk += Nl(1);
    chunk += Key("summary");
    chunk += '[';
    put_(chunk);
    const auto& rows = summary_.rows();
    for (size_t n = 0; n < rows.size(); ++n) {
      s.clear();
      if (n) s += ',';
      s += Nl(2);
      s += Row(rows[n], 2);
      put_(s);
    }
    s.clear();
    if (!rows.empty()) s += Nl(1);
    s += "],";
    s += Nl(1);
    s += Key("end");
    s += std::to_string(o_.end);
    s += Nl(0);
    s += '}';
    put_(s);
    return true;
  }

 private:
  std::string Nl(int depth) const {
    std::string s;
    if (opt_.indent <= 0) return s;
    s += '\n';
    s.append(static_cast<size_t>(depth * opt_.indent), ' ');
    return s;
  }
  std::string Key(const char* k) const {
    std::string s;
    Json::Quote(s, k);
    return s + (opt_.indent > 0 ? ": " : ":");
  }
  // j as Dump writes it at that depth of the document.
  std::string Indented(const Json& j, int depth) const {
    // Dump indents as if j stood at the left margin, so each line break gets the document's own
    // indentation added. Line breaks inside JSON strings are escaped, so those found here are
    // layout only.
    const std::string s = j.Dump(opt_.indent);
    if (opt_.indent <= 0) return s;
    const std::string nl = Nl(depth);
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
      if (c == '\n')
        out += nl;
      else
        out += c;
    }
    return out;
  }
  // Needs drawn_ sorted by start, which holds as long as calls arrive in the order they began. It
  // finds the last drawn call starting at or before t, then checks that t is not past its end;
  // both ends count as inside.
  bool Drawn(uint64_t t) const {
    auto c = std::upper_bound(drawn_.begin(), drawn_.end(), t,
                              [](uint64_t x, const std::pair<uint64_t, uint64_t>& d) { return x < d.first; });
    return c != drawn_.begin() && t <= std::prev(c)->second;
  }
  std::string Row(const TraceSummaryRow& r, int depth) const {
    Json f = Json::Object();
    for (const auto& [code, n] : r.failures) f.Set(std::to_string(code), n);
    std::vector<long long> times = r.reply_us;
    if (opt_.max_reply_times > 0 && times.size() > opt_.max_reply_times) {
      std::sort(times.begin(), times.end());
      std::vector<long long> kept;
      const size_t m = opt_.max_reply_times;
      // Picks evenly spaced ranks from the sorted times, so the fastest and the slowest both
      // survive. With 10 times and m = 4 the indexes are 0, 3, 6 and 9. The medians and worst
      // times below still come from the full list in r.
      for (size_t i = 0; i < m; ++i) kept.push_back(times[i * (times.size() - 1) / (m - 1)]);
      times.swap(kept);
    }
    std::string all = "[";
    for (size_t i = 0; i < times.size(); ++i) {
      if (i) all += ", ";
      all += std::to_string(times[i]);
    }
    all += "]";
    std::string name;
    Json::Quote(name, r.name);
    std::string in = ",";
    in += Nl(depth + 1);
    std::string s = "{";
    s += Nl(depth + 1);
    s += Key("export") + name + in;
    s += Key("calls") + std::to_string(r.calls) + in;
    s += Key("failures") + Indented(f, depth + 1) + in;
    s += Key("medianCallUs") + std::to_string(r.MedianCall()) + in;
    s += Key("worstCallUs") + std::to_string(r.WorstCall()) + in;
    s += Key("medianReplyUs") + std::to_string(r.Median()) + in;
    s += Key("worstReplyUs") + std::to_string(r.Worst()) + in;
    s += Key("replyUs") + all + in;
    s += Key("bytesOut") + std::to_string(r.bytes_out) + in;
    s += Key("bytesIn") + std::to_string(r.bytes_in);
    s += Nl(depth);
    s += '}';
    return s;
  }

  const TraceOverview& o_;
  std::function<void(const std::string&)> put_;
  TraceJsonOptions opt_;
  TraceSummary summary_;
  long long calls_ = 0, outside_n_ = 0;
  bool any_call_ = false;
  std::vector<std::pair<uint64_t, uint64_t>> drawn_;  // the calls drawn, when only some are
  Spool outside_;
  std::vector<TraceWait> waits_;
};

}  // namespace

std::unique_ptr<TraceOutput> TextOutput(const TraceOverview& overview, std::FILE* out) {
  return std::make_unique<TextOut>(overview, out);
}

std::unique_ptr<TraceOutput> JsonOutputTo(const TraceOverview& overview, std::function<void(const std::string&)> put,
                                          const TraceJsonOptions& options) {
  return std::make_unique<JsonOut>(overview, std::move(put), options);
}

std::unique_ptr<TraceOutput> JsonOutput(const TraceOverview& overview, std::FILE* out, int indent) {
  TraceJsonOptions o;
  o.indent = indent;
  // The lambda copies only the pointer, so the stream must stay open until Finish has put its last
  // piece.
  return JsonOutputTo(overview, [out](const std::string& s) { std::fwrite(s.data(), 1, s.size(), out); }, o);
}

}  // namespace talvo_tool
