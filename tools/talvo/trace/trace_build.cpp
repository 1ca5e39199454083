// Building the timeline of a capture: export calls from their records, the
// traffic decoded by the log decoder with each item's times taken from the
// records of its bytes, and the port's other events.
//
// The records come one at a time.  The traffic is decoded in parts, each
// ending where the PC begins to send again (so a frame or a reply never
// straddles two parts).  Events and calls wait until nothing that follows
// in the file can come before them: in a section whose records keep the
// turn of the calls (TraceProcess::in_turn), nothing after a call's record
// began before that call ended, so everything before the end of the last
// call read (and before the first record of traffic not yet decoded) is
// settled and given out.  A section that does not keep that turn is given
// out at its end.
#include <algorithm>
#include <cstdio>
#include <deque>

#include "talvo.h"
#include "trace.h"

namespace talvo_tool {

namespace {

using capture_read::Record;
using capture_read::Value;

std::string Ms(long long us) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", static_cast<double>(us) / 1000.0);
  return b;
}

// Where each traffic byte came from: its place in the part of the log, and
// the times of its record.
struct ByteRef {
  size_t pos;
  uint64_t t, end;
  bool read;  // from a read record
};

const char* OnOff(long long v) { return v == 1 ? "on" : v == 2 ? "handshake" : "off"; }

// Traffic of the log decoded at the start of the next sending once this
// much is waiting.
constexpr size_t kDecodeBytes = 16 * 1024;

class Builder {
 public:
  Builder(const TraceOverview& o, const DecodeFormat& f, TraceSink& sink) : o_(o), f_(f), sink_(sink) {}

  void Add(const Record& x) {
    if (x.type == "start") {
      if (section_ >= 0) EndSection();
      BeginSection();
      return;
    }
    if (x.type == "export") {
      if (x.fields.Get("nested") == nullptr) AddCall(x);
      return;
    }
    const bool write = x.type == "write", read = x.type == "read";
    if ((write || read) && !x.data.empty()) {
      const int d = write ? 1 : 2;
      if (d != dir_) {
        if (write && log_.size() >= kDecodeBytes) {
          Decode();
          Settle(Watermark());
        }
        for (const char c : std::string(write ? "\r\n>>" : "\r\n<<")) log_.push_back(static_cast<unsigned char>(c));
        dir_ = d;
      }
      static const char kHex[] = "0123456789ABCDEF";
      for (unsigned char c : x.data) {
        refs_.push_back({log_.size(), At(x.t), At(x.end), read});
        log_.push_back(static_cast<unsigned char>(kHex[c >> 4]));
        log_.push_back(static_cast<unsigned char>(kHex[c & 15]));
        log_.push_back(' ');
      }
      undecoded_from_ = std::min(undecoded_from_, At(x.t));
      if (write && x.Int("ok", 1) == 0) {
        TraceEvent ev;
        ev.kind = "failure";
        ev.t = At(x.t);
        ev.end = At(x.end);
        ev.text = "write failed with error ";
        ev.text += std::to_string(x.Int("error"));
        ev.bad = true;
        AddEvent(std::move(ev), 0);
      }
      return;
    }
    TraceEvent ev;
    ev.t = At(x.t);
    ev.end = At(x.end);
    if (x.type == "wait") {
      const std::string ended = x.Str("ended");
      const bool timed_out = ended == "time-out";
      sink_.Wait({ev.t, ev.end, timed_out});
      if (ended == "error") {
        ev.kind = "failure";
        ev.text = "the port cannot be waited on (error " + std::to_string(x.Int("error")) + ")";
      } else if (timed_out) {
        ev.kind = "time-out";
        ev.text = "time-out: nothing came in " + std::to_string(x.Int("ms")) + " ms";
        ev.t = ev.end;
      } else {
        return;
      }
    } else if (x.type == "line") {
      const long long r = x.Int("rate");
      ev.kind = rate_ >= 0 && r != rate_ ? "rate" : "line";
      static const char kParity[] = "NOEMS";
      const long long parity = x.Int("parity");
      const long long stop = x.Int("stop");
      ev.text = (ev.kind == "rate" ? "rate change to " : "line ") + std::to_string(r) + " baud " +
                std::to_string(x.Int("bits")) + (parity >= 0 && parity < 5 ? kParity[parity] : '?') +
                (stop == 0   ? "1"
                 : stop == 1 ? "1.5"
                             : "2") +
                ", DTR " + OnOff(x.Int("dtr")) + ", RTS " + OnOff(x.Int("rts"));
      rate_ = r;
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
      return;
    }
    if (x.fields.Get("error") != nullptr && x.Int("error") != 0x20000001) ev.bad = true;
    if (ev.kind == "time-out" || ev.kind == "failure") ev.bad = true;
    AddEvent(std::move(ev), 0);
  }

  void Finish() {
    if (section_ >= 0) EndSection();
  }

 private:
  // An event with its place among those of equal time: the port's events
  // before the decoded traffic, each in the order it was made.
  struct Pending {
    TraceEvent ev;
    int cls;
    uint64_t seq;
  };

  uint64_t At(uint64_t t) const { return base_ + t; }

  void BeginSection() {
    ++section_;
    const TraceProcess& p = o_.processes[static_cast<size_t>(section_)];
    base_ = p.base;
    in_turn_ = p.in_turn;
    calls_ended_ = 0;
    rate_ = -1;
    dir_ = 0;
    state_ = DecodeState();
    last_frame_end_ = 0;
    last_frame_.clear();
    last_answered_ = true;
    undecoded_from_ = UINT64_MAX;
  }

  void EndSection() {
    Decode();
    Settle(UINT64_MAX);
  }

  void AddCall(const Record& x) {
    TraceCall c;
    c.name = x.Str("name");
    c.t = At(x.t);
    c.end = At(x.end);
    c.section = section_;
    if (const Value* a = x.fields.Get("args"); a != nullptr && a->kind == Value::Kind::Arr) {
      for (const Value& v : a->items) {
        if (!c.args.empty()) c.args += ' ';
        c.args += TraceValueText(v);
        c.args_json.Push(TraceValueJson(v));
      }
    }
    if (const Value* res = x.fields.Get("result")) {
      c.result = TraceValueText(*res);
      c.result_json = TraceValueJson(*res);
      c.last_error = static_cast<int>(x.Int("last_error"));
      c.failed = res->kind == Value::Kind::Int && res->i == 0 && c.last_error != 0;
    }
    // In the order the calls began (of equal beginnings, in the file's).
    auto where = std::upper_bound(calls_.begin(), calls_.end(), c.t,
                                  [](uint64_t t, const TraceCall& k) { return t < k.t; });
    calls_.insert(where, std::move(c));
    calls_ended_ = std::max(calls_ended_, At(x.end));
    Settle(Watermark());
  }

  void AddEvent(TraceEvent ev, int cls) { pending_.push_back({std::move(ev), cls, seq_++}); }

  // Nothing from here on in the file comes before this time.
  uint64_t Watermark() const { return in_turn_ ? std::min(calls_ended_, undecoded_from_) : 0; }

  // The decoder's items for the traffic waiting, with their times.
  void Decode() {
    if (log_.empty()) return;
    const std::vector<LogItem> items = DecodeLog(log_, &state_);
    for (const LogItem& it : items) {
      if (it.kind == LogItem::Kind::Banner) continue;
      auto first = std::lower_bound(refs_.begin(), refs_.end(), it.offset,
                                    [](const ByteRef& r, size_t pos) { return r.pos < pos; });
      if (first == refs_.end()) continue;
      const size_t n = std::max<size_t>(it.bytes.size(), 1);
      const size_t idx = static_cast<size_t>(first - refs_.begin());
      const ByteRef& lastb = refs_[std::min(idx + n - 1, refs_.size() - 1)];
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
          ev.retransmission = !last_answered_ && it.bytes == last_frame_;
          if (ev.retransmission) ev.text += "  [sent again]";
          last_frame_ = it.bytes;
          last_frame_end_ = ev.end;
          last_answered_ = false;
          break;
        case LogItem::Kind::Reply: {
          ev.kind = "reply";
          ev.t = first->end;
          ev.end = lastb.end;
          ev.first_us = static_cast<long long>(first->end - std::min(first->end, last_frame_end_));
          ev.reply_us = static_cast<long long>(lastb.end - std::min(lastb.end, last_frame_end_));
          long long gap = 0;
          for (size_t q = idx + 1; q < idx + n && q < refs_.size(); ++q)
            gap = std::max(gap, static_cast<long long>(refs_[q].end - refs_[q - 1].end));
          ev.gap_us = gap;
          ev.text += "  reply " + Ms(ev.reply_us) + " ms";
          if (n > 1) ev.text += ", gaps up to " + Ms(gap) + " ms";
          last_answered_ = it.complete;
          break;
        }
        case LogItem::Kind::Stray:
          ev.kind = "stray";
          ev.t = first->end;
          ev.end = lastb.end;
          ev.bad = true;
          break;
        default:
          ev.kind = refs_[idx].read ? "stray" : "unparsed";
          ev.t = first->end;
          ev.end = lastb.end;
          ev.bad = true;
          break;
      }
      AddEvent(std::move(ev), 1);
    }
    log_.clear();
    refs_.clear();
    undecoded_from_ = UINT64_MAX;
  }

  // Gives out what came before w: each event into the call it happened in
  // (the last call that began at or before it, when it had not ended
  // yet), then the calls that have ended, with the events outside calls in
  // their places.
  void Settle(uint64_t w) {
    if (w == 0) return;
    std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
      if (a.ev.t != b.ev.t) return a.ev.t < b.ev.t;
      if (a.cls != b.cls) return a.cls < b.cls;
      return a.seq < b.seq;
    });
    size_t k = 0;
    for (; k < pending_.size() && pending_[k].ev.t < w; ++k) {
      TraceEvent& ev = pending_[k].ev;
      auto c = std::upper_bound(calls_.begin(), calls_.end(), ev.t,
                                [](uint64_t t, const TraceCall& x) { return t < x.t; });
      if (c != calls_.begin() && ev.t <= std::prev(c)->end) {
        std::prev(c)->events.push_back(std::move(ev));
      } else {
        outside_.push_back(std::move(ev));
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(k));
    while (!calls_.empty() && calls_.front().end < w) {
      OutsideUntil(calls_.front().t);
      MarkExpectedTimeouts(&calls_.front());
      sink_.Call(calls_.front());
      calls_.pop_front();
    }
    OutsideUntil(calls_.empty() ? UINT64_MAX : calls_.front().t);
  }

  void OutsideUntil(uint64_t t) {
    while (!outside_.empty() && outside_.front().t <= t) {
      sink_.Outside(outside_.front());
      outside_.pop_front();
    }
  }

  static std::string Hex32(long long v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08llX", static_cast<unsigned long long>(v) & 0xFFFFFFFFull);
    return b;
  }

  const TraceOverview& o_;
  const DecodeFormat& f_;
  TraceSink& sink_;
  int section_ = -1;
  uint64_t base_ = 0;
  bool in_turn_ = true;
  uint64_t calls_ended_ = 0;  // the latest end of a call read in this section
  long long rate_ = -1;
  int dir_ = 0;
  std::vector<unsigned char> log_;  // the traffic not decoded yet
  std::vector<ByteRef> refs_;
  uint64_t undecoded_from_ = UINT64_MAX;  // the earliest record time in it
  DecodeState state_;
  uint64_t last_frame_end_ = 0;
  std::vector<unsigned char> last_frame_;
  bool last_answered_ = true;
  std::vector<Pending> pending_;
  uint64_t seq_ = 0;
  std::deque<TraceCall> calls_;
  std::deque<TraceEvent> outside_;
};

}  // namespace

std::string TraceValueText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Bool: return v.i ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Str: {
      std::string s = "\"";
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

Json TraceValueJson(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return Json();
    case Value::Kind::Bool: return Json(v.i != 0);
    case Value::Kind::Int: return Json(v.i);
    case Value::Kind::Str: return Json(v.s);
    default: return Json(TraceValueText(v));
  }
}

bool BuildTrace(CaptureStream& in, const TraceOverview& overview, const DecodeFormat& f, TraceSink& sink,
                std::string* why) {
  if (!in.Rewind(why)) return false;
  Builder b(overview, f, sink);
  capture_read::Record r;
  size_t sections = 0;
  while (in.Next(&r, why)) {
    if (r.type == "start" && ++sections > overview.processes.size()) break;
    b.Add(r);
  }
  if (!why->empty()) return false;
  if (sections != overview.processes.size()) {
    *why = "the file changed while it was read";
    return false;
  }
  b.Finish();
  return true;
}

namespace {
long long MedianOf(std::vector<long long> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
long long WorstOf(const std::vector<long long>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }
}  // namespace

long long TraceSummaryRow::Median() const { return MedianOf(reply_us); }
long long TraceSummaryRow::Worst() const { return WorstOf(reply_us); }
long long TraceSummaryRow::MedianCall() const { return MedianOf(call_us); }
long long TraceSummaryRow::WorstCall() const { return WorstOf(call_us); }

void MarkExpectedTimeouts(TraceCall* c) {
  // The last time-out of a call that failed for want of a reply is the one
  // that failed it; a call that failed otherwise had none fail it.
  size_t last = c->events.size();
  if (c->failed && (c->last_error == TALVO_ERR_NO_REPLY || c->last_error == TALVO_ERR_REPLY_LINE_ERROR))
    for (size_t i = c->events.size(); i-- > 0;)
      if (c->events[i].kind == "time-out") {
        last = i;
        break;
      }
  for (size_t i = 0; i < c->events.size(); ++i) {
    TraceEvent& ev = c->events[i];
    if (ev.kind != "time-out" || i == last) continue;
    ev.expected = true;
    ev.bad = false;
  }
}

void TraceSummary::Add(const TraceCall& c) {
  auto at = index_.find(c.name);
  if (at == index_.end()) {
    at = index_.emplace(c.name, rows_.size()).first;
    rows_.emplace_back();
    rows_.back().name = c.name;
  }
  TraceSummaryRow& row = rows_[at->second];
  ++row.calls;
  row.call_us.push_back(static_cast<long long>(c.end - c.t));
  if (c.failed) ++row.failures[c.last_error];
  for (const TraceEvent& ev : c.events) {
    if (ev.kind == "reply") row.reply_us.push_back(ev.reply_us);
    if (ev.kind == "frame") row.bytes_out += static_cast<long long>(ev.bytes.size());
    if (ev.kind == "reply" || ev.kind == "stray") row.bytes_in += static_cast<long long>(ev.bytes.size());
  }
}

}  // namespace talvo_tool
