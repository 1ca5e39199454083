// Building the timeline of a capture: export calls from their records, the
// traffic decoded by the log decoder with each item's times taken from the
// records of its bytes, and the port's other events.
#include <algorithm>
#include <cstdio>

#include "trace.h"

namespace talvo_tool {

namespace {

using capture_read::Record;
using capture_read::Value;

// Builds the whole timeline from records held in memory, one section of the capture after another.
// Within a section the outermost export calls are collected first. The bytes written and read are
// then turned into a hexadecimal log for the decoder, with a table leading from each place in that
// log back to its record and times. Decoded items and port events are merged by time and handed to
// the call they fall in, or to the outside list. Summarize works on the finished trace and depends
// on that assignment.
std::string Ms(long long us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", static_cast<double>(us) / 1000.0);
  return b;
}

// An argument or result in the tool's script syntax, and as JSON.
std::string ValueText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Bool: return v.i ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Str: {
      std::string s = "\"";
      // The unsigned type matters for bytes above 0x7F: a signed char would be widened with its
      // sign and print more than two digits. A line feed becomes \x0A, a quote becomes \".
      for (unsigned char c : v.s) {
        if (c == '"' || c == '\\') s += '\\';
        if (c < 0x20 || c > 0x7E) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02X", c);
          s += b;
        } else {
          s += static_cast<char>(c);
        }
      }
      return s + "\"";
    }
    case Value::Kind::Obj:
      if (v.Get("ptr") != nullptr) return "&out";
      if (v.Get("bad_pointer") != nullptr) return "<bad pointer>";
      return "{...}";
    case Value::Kind::Arr: return "[...]";
  }
  return "?";
}

// Simple values keep their JSON type. Objects and arrays fall back to the short text of ValueText,
// so their contents do not reach the JSON.
Json ValueJson(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return Json();
    case Value::Kind::Bool: return Json(v.i != 0);
    case Value::Kind::Int: return Json(v.i);
    case Value::Kind::Str: return Json(v.s);
    default: return Json(ValueText(v));
  }
}

// Where each traffic byte came from: its place in the synthetic log, and
// the times of its record.
struct ByteRef {
  size_t pos;
  // An index into all records of the capture, not into those of one section.
  size_t record;
  uint64_t t, end;
};

const char* OnOff(long long v) { return v == 1 ? "on" : v == 2 ? "handshake" : "off"; }

// Holds only references to the records and the format, so both must outlive it. Run moves the
// trace out and is therefore good for one use.
class Builder {
 public:
  Builder(const std::vector<Record>& r, const DecodeFormat& f) : r_(r), f_(f) {}

  Trace Run() {
    size_t i = 0;
    while (i < r_.size()) {
      size_t j = i;
      while (j < r_.size() && r_[j].section == r_[i].section) ++j;
      Section(i, j);
      i = j;
    }
    trace_.end = offset_;
    return std::move(trace_);
  }

 private:
  void Section(size_t b, size_t e) {
    uint64_t last = 0;
    for (size_t k = b; k < e; ++k) last = std::max(last, r_[k].end);
    const uint64_t base = offset_;
    auto at = [base](uint64_t t) { return base + t; };
    Json start = Json::Object();
    const Value& header = r_[b].fields;
    for (size_t m = 0; m < header.keys.size(); ++m) start.Set(header.keys[m], ValueJson(header.values[m]));
    trace_.processes.push_back(start);
    const Record& s0 = r_[b];
    trace_.process_lines.push_back("capture of process " + std::to_string(s0.Int("pid")) + " (" + s0.Str("program") +
                                   "), library " + s0.Str("library") + " on " + s0.Str("platform") + ", started " +
                                   s0.Str("wall") + ", at " + Ms(static_cast<long long>(base)) + " ms on this trace");
    const int section = static_cast<int>(trace_.processes.size()) - 1;

    // Export calls: the outermost ones, in the order they began.
    std::vector<TraceCall> calls;
    for (size_t k = b; k < e; ++k) {
      const Record& x = r_[k];
      if (x.type != "export" || x.fields.Get("nested") != nullptr) continue;
      TraceCall c;
      c.name = x.Str("name");
      c.t = at(x.t);
      c.end = at(x.end);
      c.section = section;
      if (const Value* a = x.fields.Get("args"); a != nullptr && a->kind == Value::Kind::Arr) {
        for (const Value& v : a->items) {
          if (!c.args.empty()) c.args += ' ';
          c.args += ValueText(v);
          c.args_json.Push(ValueJson(v));
        }
      }
      if (const Value* res = x.fields.Get("result")) {
        c.result = ValueText(*res);
        c.result_json = ValueJson(*res);
        c.last_error = static_cast<int>(x.Int("last_error"));
        // A result of 0 alone is not a failure; the last error must be set as well.
        c.failed = res->kind == Value::Kind::Int && res->i == 0 && c.last_error != 0;
      }
      calls.push_back(std::move(c));
    }
    // The binary search that places events further down needs the calls ordered by start.
    std::sort(calls.begin(), calls.end(), [](const TraceCall& a, const TraceCall& c) { return a.t < c.t; });

    // The traffic as a hexadecimal log for the decoder.
    std::string log;
    std::vector<ByteRef> refs;
    int dir = 0;
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<TraceEvent> events;
    long long rate = -1;
    for (size_t k = b; k < e; ++k) {
      const Record& x = r_[k];
      const bool write = x.type == "write", read = x.type == "read";
      if ((write || read) && !x.data.empty()) {
        const int d = write ? 1 : 2;
        if (d != dir) {
          log += write ? "\r\n>>" : "\r\n<<";
          dir = d;
        }
        for (unsigned char c : x.data) {
          // The position noted is that of the byte's first hex digit. A first write of 02 10 gives
          // "\r\n>>02 10 ", so its bytes sit at 4 and 7; a read after it adds another
          // four-character marker and its first byte sits at 14.
          refs.push_back({log.size(), k, at(x.t), at(x.end)});
          log += kHex[c >> 4];
          log += kHex[c & 15];
          log += ' ';
        }
        // The bytes of a failed write stay in the log as traffic, and the failure is added as an
        // event of its own. A record without "ok" counts as written.
        if (write && x.Int("ok", 1) == 0) {
          TraceEvent ev;
          ev.kind = "failure";
          ev.t = at(x.t);
          ev.end = at(x.end);
          ev.text = "write failed with error ";
          ev.text += std::to_string(x.Int("error"));
          ev.bad = true;
          events.push_back(ev);
        }
        continue;
      }
      TraceEvent ev;
      ev.t = at(x.t);
      ev.end = at(x.end);
      if (x.type == "wait") {
        const std::string ended = x.Str("ended");
        const bool timed_out = ended == "time-out";
        trace_.waits.push_back({ev.t, ev.end, timed_out});
        if (ended == "error") {
          ev.kind = "failure";
          ev.text = "the port cannot be waited on (error " + std::to_string(x.Int("error")) + ")";
        } else if (timed_out) {
          ev.kind = "time-out";
          ev.text = "time-out: nothing came in " + std::to_string(x.Int("ms")) + " ms";
          // The event is placed where the wait ran out, not where it began; this decides its order
          // and the call it lands in. The full span is already in trace_.waits.
          ev.t = ev.end;
        } else {
          continue;
        }
      } else if (x.type == "line") {
        const long long r = x.Int("rate");
        // The first line record of a section has no earlier rate and is a plain "line". Settings
        // of 9600, 9600 and 19200 in turn give "line", "line" and "rate".
        ev.kind = rate >= 0 && r != rate ? "rate" : "line";
        static const char kParity[] = "NOEMS";
        const long long parity = x.Int("parity");
        const long long stop = x.Int("stop");
        ev.text = (ev.kind == "rate" ? "rate change to " : "line ") + std::to_string(r) + " baud " +
                  std::to_string(x.Int("bits")) + (parity >= 0 && parity < 5 ? kParity[parity] : '?') +
                  (stop == 0   ? "1"
                   : stop == 1 ? "1.5"
                               : "2") +
                  ", DTR " + OnOff(x.Int("dtr")) + ", RTS " + OnOff(x.Int("rts"));
        rate = r;
      } else if (x.type == "open") {
        ev.kind = "open";
        ev.text = "open " + x.Str("port") + " (" + x.Str("device") + ")";
        // The switch libraries' answer for a port this process has open
        // already: the driver goes on with the handle it has.
        constexpr long long kInPlace = 0x20000001;
        if (x.Int("ok") == 0) {
          ev.text += x.Int("error") == kInPlace ? ": open already, the handle in use stays"
                                                : ": failed with error " + std::to_string(x.Int("error"));
        }
      } else if (x.type == "close") {
        ev.kind = "close";
        ev.text = "close";
      } else if (x.type == "sleep") {
        ev.kind = "sleep";
        ev.text = "pause of " + std::to_string(x.Int("ms")) + " ms";
      } else if (x.type == "read-failed" || x.type == "failed" || x.type == "line-status") {
        ev.kind = "failure";
        ev.text = x.type == "line-status" ? "line errors 0x" + Hex32(x.Int("flags"))
                                          : x.Str("op") + (x.type == "read-failed" ? "read" : "") +
                                                " failed with error " + std::to_string(x.Int("error"));
      } else {
        continue;
      }
      if (x.fields.Get("error") != nullptr && x.Int("error") != 0x20000001) ev.bad = true;
      if (ev.kind == "time-out" || ev.kind == "failure") ev.bad = true;
      events.push_back(ev);
    }

    // The decoder's items, with their times.
    const std::vector<unsigned char> bytes(log.begin(), log.end());
    const std::vector<LogItem> items = DecodeLog(bytes);
    uint64_t last_frame_end = 0;
    std::vector<unsigned char> last_frame;
    bool last_answered = true;
    for (const LogItem& it : items) {
      if (it.kind == LogItem::Kind::Banner) continue;
      // Finds the first traffic byte at or after the item's offset, so an offset that points at a
      // direction marker still leads to the byte behind it. refs is in order of position because
      // the log only grows.
      auto first = std::lower_bound(refs.begin(), refs.end(), it.offset,
                                    [](const ByteRef& r, size_t pos) { return r.pos < pos; });
      if (first == refs.end()) continue;
      const size_t n = std::max<size_t>(it.bytes.size(), 1);
      const size_t idx = static_cast<size_t>(first - refs.begin());
      const ByteRef& lastb = refs[std::min(idx + n - 1, refs.size() - 1)];
      TraceEvent ev;
      ev.text = FormatLine(it, f_);
      ev.bytes = it.bytes;
      ev.bad = it.sum_ok == 0 || it.code >= 0 || !it.complete;
      switch (it.kind) {
        case LogItem::Kind::Frame:
        case LogItem::Kind::Retransmit:
          ev.kind = "frame";
          ev.t = first->t;
          ev.end = lastb.end;
          ev.bad = it.sum_ok == 0;
          // Judged by content and not by the decoder's kind: the same bytes as the previous frame,
          // with no complete reply in between. An incomplete reply leaves the frame unanswered, so
          // repeating it still counts as sent again.
          ev.retransmission = !last_answered && it.bytes == last_frame;
          if (ev.retransmission) ev.text += "  [sent again]";
          last_frame = it.bytes;
          last_frame_end = ev.end;
          last_answered = false;
          break;
        case LogItem::Kind::Reply: {
          ev.kind = "reply";
          ev.t = first->end;
          ev.end = lastb.end;
          // Measured from the end of the frame's write to the end of the read that delivered the
          // byte. A frame ending at 5000 and reads ending at 7000 and 9500 give 2000 for the first
          // byte and 4500 for the whole reply. The min keeps the unsigned difference from
          // wrapping.
          ev.first_us = static_cast<long long>(first->end - std::min(first->end, last_frame_end));
          ev.reply_us = static_cast<long long>(lastb.end - std::min(lastb.end, last_frame_end));
          long long gap = 0;
          // Bytes from one read share an end time and add no gap. Reads ending at 1000, 1400 and
          // 3000 give a largest gap of 1600.
          for (size_t q = idx + 1; q < idx + n && q < refs.size(); ++q)
            gap = std::max(gap, static_cast<long long>(refs[q].end - refs[q - 1].end));
          ev.gap_us = gap;
          ev.text += "  reply " + Ms(ev.reply_us) + " ms";
          if (n > 1) ev.text += ", gaps up to " + Ms(gap) + " ms";
          last_answered = it.complete;
          break;
        }
        case LogItem::Kind::Stray:
          ev.kind = "stray";
          ev.t = first->end;
          ev.end = lastb.end;
          ev.bad = true;
          break;
        default:
          ev.kind = refs[idx].record < r_.size() && r_[refs[idx].record].type == "read" ? "stray" : "unparsed";
          ev.t = first->end;
          ev.end = lastb.end;
          ev.bad = true;
          break;
      }
      events.push_back(ev);
    }
    // The sort is stable, so at equal times port events stay ahead of decoded items, which were
    // added after them.
    std::stable_sort(events.begin(), events.end(), [](const TraceEvent& a, const TraceEvent& c) { return a.t < c.t; });

    // Each event into the call it happened in.
    for (const TraceEvent& ev : events) {
      auto c =
          std::upper_bound(calls.begin(), calls.end(), ev.t, [](uint64_t t, const TraceCall& x) { return t < x.t; });
      // The candidate is the last call starting at or before the event, and its end counts as
      // inside. With calls at 100 to 200 and 300 to 400, an event at 200 goes to the first and one
      // at 250 goes outside.
      if (c != calls.begin() && ev.t <= std::prev(c)->end) {
        std::prev(c)->events.push_back(ev);
      } else {
        trace_.outside.push_back(ev);
      }
    }
    for (auto& c : calls) trace_.calls.push_back(std::move(c));
    // Leaves 1 ms between sections, so their times do not overlap: a section at base 0 whose last
    // record ends at 5000 puts the next one at 6000.
    offset_ = base + last + 1000;
  }

  static std::string Hex32(long long v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08llX", static_cast<unsigned long long>(v) & 0xFFFFFFFFull);
    return b;
  }

  const std::vector<Record>& r_;
  const DecodeFormat& f_;
  Trace trace_;
  uint64_t offset_ = 0;
};

}  // namespace

Trace BuildTrace(const std::vector<capture_read::Record>& records, const DecodeFormat& f) {
  return Builder(records, f).Run();
}

long long TraceSummaryRow::Median() const {
  if (reply_us.empty()) return -1;
  std::vector<long long> v = reply_us;
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 10, 20, 30, 40 gives 30. The
  // sort works on a copy, so reply_us keeps its order.
  return v[v.size() / 2];
}

long long TraceSummaryRow::Worst() const {
  return reply_us.empty() ? -1 : *std::max_element(reply_us.begin(), reply_us.end());
}

// Rows appear in the order their exports were first called. Only events inside calls are counted,
// so traffic outside them adds nothing to the byte totals.
std::vector<TraceSummaryRow> Summarize(const Trace& trace) {
  std::vector<TraceSummaryRow> rows;
  for (const TraceCall& c : trace.calls) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const TraceSummaryRow& r) { return r.name == c.name; });
    if (it == rows.end()) {
      rows.push_back({});
      rows.back().name = c.name;
      // push_back may move the rows, so the iterator is taken anew.
      it = rows.end() - 1;
    }
    ++it->calls;
    if (c.failed) ++it->failures[c.last_error];
    for (const TraceEvent& ev : c.events) {
      if (ev.kind == "reply") it->reply_us.push_back(ev.reply_us);
      if (ev.kind == "frame") it->bytes_out += static_cast<long long>(ev.bytes.size());
      if (ev.kind == "reply" || ev.kind == "stray") it->bytes_in += static_cast<long long>(ev.bytes.size());
    }
  }
  return rows;
}

}  // namespace talvo_tool
