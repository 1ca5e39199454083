// `talvo trace --box-log LOG`: the instrument model's events, as the box
// wrote them into its log (`instrument > REQUEST`, `instrument < ANSWER`,
// `instrument ! WHAT`), placed on the capture's time line and handed to the
// outputs as events of kind "instrument" among the calls and events of the
// capture.
//
// The box's clock (the t_us of each request) is tied to the wall clock by
// the log's `instrument @ {"t_us":N,"wall":W}` line, and a capture's
// section by the wall time of its start record: an event's place is its
// wall time from the start of the section that was running then.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>

#include "trace.h"

namespace talvo_tool {

namespace {

using NJson = nlohmann::ordered_json;

// Microseconds since 1970 of "YYYY-MM-DDTHH:MM:SS.uuuuuuZ"; false when the
// text is not of that form.
bool WallUs(const std::string& s, long long* out) {
  int y, mo, d, h, mi, sec;
  long us = 0;
  char z = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ld%c", &y, &mo, &d, &h, &mi, &sec, &us, &z) != 8 || z != 'Z')
    return false;
  // Days from the civil date (proleptic Gregorian).
  y -= mo <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153LL * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097 + doe - 719468;
  *out = ((days * 24 + h) * 60 + mi) * 60LL * 1000000 + sec * 1000000LL + us;
  return true;
}

Json ToJson(const NJson& j) {
  if (j.is_object()) {
    Json o = Json::Object();
    for (auto it = j.begin(); it != j.end(); ++it) o.Set(it.key(), ToJson(it.value()));
    return o;
  }
  if (j.is_array()) {
    Json a = Json::Array();
    for (const NJson& v : j) a.Push(ToJson(v));
    return a;
  }
  if (j.is_boolean()) return Json(j.get<bool>());
  if (j.is_number_integer()) return Json(j.get<long long>());
  if (j.is_number_unsigned()) return Json(static_cast<long long>(j.get<unsigned long long>()));
  if (j.is_string()) return Json(j.get<std::string>());
  if (j.is_number()) return Json(j.dump());
  return Json();
}

// The fields of an object but those named, as "k=v k=v".
std::string Fields(const NJson& j, std::initializer_list<const char*> skip) {
  std::string s;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::find_if(skip.begin(), skip.end(), [&](const char* k) { return it.key() == k; }) != skip.end()) continue;
    if (!s.empty()) s += ' ';
    s += it.key() + "=" + it.value().dump();
  }
  return s;
}

// A section's start on the wall clock and on the trace, and how long it
// is there: up to the next one's base (the sections are laid one after the
// other, 1 ms apart, whatever their wall times).
struct Section {
  long long wall_us;
  uint64_t base, span;
};

class Reader {
 public:
  explicit Reader(const TraceOverview& o) {
    for (size_t i = 0; i < o.processes.size(); ++i) {
      const TraceProcess& p = o.processes[i];
      const uint64_t next = i + 1 < o.processes.size() ? o.processes[i + 1].base : o.end;
      long long w = 0;
      if (WallUs(StartWall(p), &w)) sections_.push_back({w, p.base, next > p.base ? next - p.base : 0});
    }
  }

  bool Line(const std::string& line, std::string* why, size_t n) {
    if (line.rfind("instrument ", 0) != 0 || line.size() < 13) return true;
    const char tag = line[11];
    const std::string rest = line.substr(13);
    if (tag == '@') {
      const NJson j = NJson::parse(rest, nullptr, false);
      long long w = 0;
      if (!j.is_object() || !j.contains("t_us") || !j["t_us"].is_number_unsigned() || !j.contains("wall") ||
          !j["wall"].is_string() || !WallUs(j["wall"].get<std::string>(), &w)) {
        *why = "line " + std::to_string(n) + ": not a clock line of the box";
        return false;
      }
      Close();
      clock_ = true;
      box_us_ = static_cast<long long>(j["t_us"].get<unsigned long long>());
      wall_us_ = w;
      return true;
    }
    if (tag == '>') {
      Close();
      const NJson j = NJson::parse(rest, nullptr, false);
      if (!j.is_object() || !j.contains("event") || !j["event"].is_string()) return true;
      const std::string event = j["event"].get<std::string>();
      if (event == "hello" || !j.contains("t_us") || !j["t_us"].is_number_unsigned()) return true;
      if (!clock_) {
        ++unplaced_;
        return true;
      }
      long long end_box = static_cast<long long>(j["t_us"].get<unsigned long long>());
      if (j.contains("stop_us") && j["stop_us"].is_number_unsigned())
        end_box = std::max(end_box, static_cast<long long>(j["stop_us"].get<unsigned long long>()));
      uint64_t t = 0, end = 0;
      if (!Place(static_cast<long long>(j["t_us"].get<unsigned long long>()), &t) || !Place(end_box, &end)) {
        ++unplaced_;
        return true;
      }
      open_ = true;
      ev_ = TraceEvent();
      ev_.kind = "instrument";
      ev_.t = t;
      ev_.end = std::max(t, end);
      ev_.text = "instrument " + event;
      if (j.contains("socket")) ev_.text += " socket " + j["socket"].dump();
      const std::string f = Fields(j, {"id", "event", "socket", "t_us"});
      if (!f.empty()) ev_.text += ": " + f;
      request_ = j;
      return true;
    }
    if (!open_) return true;
    if (tag == '<') {
      const NJson j = NJson::parse(rest, nullptr, false);
      if (!j.is_object()) return true;
      const std::string f = Fields(j, {"id"});
      ev_.text += f.empty() ? " -> (nothing)" : " -> " + f;
      answer_ = j;
      answered_ = true;
      Close();
    } else if (tag == '!') {
      ev_.text += " -> !! " + rest;
      ev_.bad = true;
      Close();
    }
    return true;
  }

  void Finish() {
    Close();
    std::stable_sort(events_.begin(), events_.end(), [](const TraceEvent& a, const TraceEvent& b) { return a.t < b.t; });
  }

  std::vector<TraceEvent> events_;
  long long unplaced_ = 0;

 private:
  static std::string StartWall(const TraceProcess& p) {
    // The start record's "wall", as Json keeps it: found in its dump.
    const std::string d = p.start.Dump(0);
    const std::string key = "\"wall\":\"";
    const size_t at = d.find(key);
    if (at == std::string::npos) return {};
    const size_t e = d.find('"', at + key.size());
    return e == std::string::npos ? std::string() : d.substr(at + key.size(), e - at - key.size());
  }

  // The trace's time of a box time: its wall time from the start of the
  // section it falls in; false when it falls in none (before the capture,
  // between two processes, after the last).
  bool Place(long long box_us, uint64_t* t) const {
    const long long w = wall_us_ + (box_us - box_us_);
    for (const Section& c : sections_) {
      if (w < c.wall_us || static_cast<uint64_t>(w - c.wall_us) >= c.span) continue;
      *t = c.base + static_cast<uint64_t>(w - c.wall_us);
      return true;
    }
    return false;
  }

  void Close() {
    if (!open_) return;
    Json detail = Json::Object();
    detail.Set("request", ToJson(request_));
    if (answered_) detail.Set("answer", ToJson(answer_));
    ev_.detail = detail;
    events_.push_back(ev_);
    open_ = answered_ = false;
  }

  std::vector<Section> sections_;
  bool clock_ = false;
  long long box_us_ = 0, wall_us_ = 0;
  bool open_ = false, answered_ = false;
  TraceEvent ev_;
  NJson request_, answer_;
};

// The outputs with the model's events put among the capture's: those
// within a call (its start to its end) into its events, in the order of
// their times; the others outside the calls, each before the first call
// that begins after it.
class WithLane : public TraceOutput {
 public:
  WithLane(std::unique_ptr<TraceOutput> inner, std::vector<TraceEvent> events)
      : inner_(std::move(inner)), events_(events.begin(), events.end()) {}
  void Call(const TraceCall& c) override {
    Before(c.t);
    if (!events_.empty() && events_.front().t <= c.end) {
      TraceCall with = c;
      while (!events_.empty() && events_.front().t <= c.end) {
        const TraceEvent& ev = events_.front();
        auto at = std::upper_bound(with.events.begin(), with.events.end(), ev.t,
                                   [](uint64_t t, const TraceEvent& e) { return t < e.t; });
        with.events.insert(at, ev);
        events_.pop_front();
      }
      inner_->Call(with);
      return;
    }
    inner_->Call(c);
  }
  void Outside(const TraceEvent& ev) override {
    Before(ev.t + 1);
    inner_->Outside(ev);
  }
  void Wait(const TraceWait& w) override { inner_->Wait(w); }
  bool Finish() override {
    Before(UINT64_MAX);
    return inner_->Finish();
  }

 private:
  void Before(uint64_t t) {
    while (!events_.empty() && events_.front().t < t) {
      inner_->Outside(events_.front());
      events_.pop_front();
    }
  }
  std::unique_ptr<TraceOutput> inner_;
  std::deque<TraceEvent> events_;
};

}  // namespace

bool ReadBoxLog(const std::string& path, const TraceOverview& overview, std::vector<TraceEvent>* out,
                long long* unplaced, std::string* why) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *why = path + ": cannot be read";
    return false;
  }
  Reader r(overview);
  std::string line;
  char block[65536];
  size_t n, count = 0;
  bool ok = true;
  auto take = [&](const std::string& l) {
    ++count;
    std::string s = l;
    if (!s.empty() && s.back() == '\r') s.pop_back();
    if (ok && !r.Line(s, why, count)) {
      *why = path + ": " + *why;
      ok = false;
    }
  };
  while (ok && (n = std::fread(block, 1, sizeof block, f)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (block[i] == '\n') {
        take(line);
        line.clear();
      } else {
        line += block[i];
      }
    }
  }
  if (ok && !line.empty()) take(line);
  std::fclose(f);
  if (!ok) return false;
  r.Finish();
  *out = std::move(r.events_);
  *unplaced = r.unplaced_;
  return true;
}

std::unique_ptr<TraceOutput> WithInstrumentLane(std::unique_ptr<TraceOutput> inner, std::vector<TraceEvent> events) {
  if (events.empty()) return inner;
  return std::make_unique<WithLane>(std::move(inner), std::move(events));
}

}  // namespace talvo_tool
