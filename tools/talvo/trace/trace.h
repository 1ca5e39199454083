// `talvo trace`: a capture (platform/capture/reader.h) as a timeline.  The traffic of
// the capture is handed to the log decoder (decode.h) as a hexadecimal log,
// so that frames and replies read exactly as in `talvo log decode`; each
// item then gets its times back from the records its bytes came from.
//
// A capture may be as large as the reader takes (256 MiB), so nothing holds
// all of it: the file is read twice as a stream (once to check it and learn
// its processes, once to build the timeline), and the timeline goes to its
// output call by call as soon as nothing later in the file can change it.
// What is kept to the end is the table per export (its reply times).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode.h"
#include "json.h"
#include "platform/capture/reader.h"

namespace talvo_tool {

struct TraceEvent {
  // frame, reply, stray, unparsed, time-out, line, rate, open, close,
  // failure, sleep; instrument (an event of the box's instrument model, from
  // its log)
  std::string kind;
  uint64_t t = 0, end = 0;  // on the trace's time line (microseconds)
  std::string text;         // one line: the decoded form, or what happened
  std::vector<unsigned char> bytes;
  long long reply_us = -1;      // replies: from the end of the frame's write to the last byte read
  long long first_us = -1;      // replies: to the first byte
  long long gap_us = -1;        // replies: the longest gap between two of its bytes
  bool bad = false;             // a failure, a wrong checksum, a reply the library rejects, a time-out
  // Time-outs: one that the protocol means (the drain after a ping, a
  // probe at a rate that does not answer): in a call that succeeded or
  // that failed with another error than a missing reply, or before the
  // last time-out of one that failed for want of a reply.  Not bad.
  bool expected = false;
  bool retransmission = false;  // frames: the same frame again after one without a complete reply
  Json detail;  // instrument events: {"request", "answer"} as the box logged them (null otherwise)
};

struct TraceCall {
  std::string name;
  std::string args;  // as the caller passed them, in the tool's script syntax
  std::string result;
  Json args_json = Json::Array();
  Json result_json;
  int last_error = 0;
  bool failed = false;  // the result is 0 with a last error
  uint64_t t = 0, end = 0;
  int section = 0;
  std::vector<TraceEvent> events;
};

struct TraceWait {
  uint64_t t = 0, end = 0;
  bool timed_out = false;
};

// An argument or result in the tool's script syntax, and as JSON.
std::string TraceValueText(const capture_read::Value& v);
Json TraceValueJson(const capture_read::Value& v);

// One capture (process) of the file, from the first reading.
struct TraceProcess {
  Json start;        // its start record
  std::string line;  // and that as a line of text
  uint64_t base = 0;  // where its times begin on the trace's time line
  long long calls = 0;  // its outermost export calls
  // Every record after an outermost export call began no earlier than that
  // call ended (so it is with a library that runs one export at a time):
  // calls and events can then be given out while the section is read.
  bool in_turn = true;
};

struct TraceOverview {
  std::vector<TraceProcess> processes;
  long long calls = 0;
  uint64_t end = 0;  // the end of the trace's time line
};

// Reads a capture file as a stream of records, with the checks of
// capture_read::Parse (capture_read::Lines, and its messages), never
// holding more than one line.
class CaptureStream {
 public:
  ~CaptureStream();
  // Opens the file; false with why when it cannot be read or is plainly not
  // a capture (too large, empty, cut inside its last line).  A pipe is read
  // whole into memory (it cannot be read twice).
  bool Open(const std::string& path, std::string* why);
  // The next record, or false at the end (*why empty) or at a line that is
  // not a capture record (*why says where).  Several processes may have
  // appended to one file at once, their records interleaved in "part"s:
  // the records come one section after the other (one reading of the file
  // for each), each section's in the order of its lines.
  bool Next(capture_read::Record* r, std::string* why);
  // Back to the first record.
  bool Rewind(std::string* why);

 private:
  bool Fill();
  bool RestartPass(std::string* why);
  std::string path_;
  std::FILE* f_ = nullptr;
  std::string whole_;  // a pipe's text
  bool from_memory_ = false;
  uint64_t used_ = 0, read_ = 0;  // the bytes before the closing zero bytes; those taken so far
  std::string buf_;
  size_t pos_ = 0;
  capture_read::Lines lines_;
  int want_ = 0;  // the section this reading gives
};

// The first reading: checks the whole file and learns its processes.
bool ReadOverview(CaptureStream& in, TraceOverview* out, std::string* why);

// Where the timeline goes, in its order: the calls in the order they began,
// each with its events, and between them the events outside any call (an
// event outside calls comes before the first call that begins at or after
// it); the waits in the order of the file.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Call(const TraceCall& c) = 0;
  virtual void Outside(const TraceEvent& ev) = 0;
  virtual void Wait(const TraceWait& w) = 0;
};

// The second reading: builds the timeline and hands it to sink.  False with
// why when the file changed between the readings.
// Marks the time-outs of a call the protocol means as expected (above).
void MarkExpectedTimeouts(TraceCall* c);
bool BuildTrace(CaptureStream& in, const TraceOverview& overview, const DecodeFormat& f, TraceSink& sink,
                std::string* why);

struct TraceSummaryRow {
  std::string name;
  int calls = 0;
  std::map<int, int> failures;  // code -> count
  std::vector<long long> reply_us;
  std::vector<long long> call_us;  // each call's time, from its start to its end
  long long bytes_out = 0, bytes_in = 0;
  // Of the reply times.
  long long Median() const;
  long long Worst() const;
  // Of the call times.
  long long MedianCall() const;
  long long WorstCall() const;
};

// The table per export, a call at a time.
class TraceSummary {
 public:
  void Add(const TraceCall& c);
  const std::vector<TraceSummaryRow>& rows() const { return rows_; }

 private:
  std::vector<TraceSummaryRow> rows_;
  std::map<std::string, size_t> index_;
};

// The outputs.  Each writes as the timeline comes and ends with Finish.
class TraceOutput : public TraceSink {
 public:
  virtual bool Finish() = 0;
};
// Text to out.
std::unique_ptr<TraceOutput> TextOutput(const TraceOverview& overview, std::FILE* out);
// JSON to out (indent 2; 0: on one line).
std::unique_ptr<TraceOutput> JsonOutput(const TraceOverview& overview, std::FILE* out, int indent);
// The JSON document to put, as the page holds it: with every > 1 only one
// call in every (the first of each run), the events outside calls likewise
// and the waits inside the calls kept; with max_reply_times > 0 at most
// that many reply times per export, spread evenly over their sorted range
// (the median and worst stay those of all).
struct TraceJsonOptions {
  int indent = 2;
  long long every = 1;
  size_t max_reply_times = 0;
};
std::unique_ptr<TraceOutput> JsonOutputTo(const TraceOverview& overview, std::function<void(const std::string&)> put,
                                          const TraceJsonOptions& options);
// The whole page (trace_html.cpp), with title.  A capture of more calls
// than the page can draw is thinned, which the page says.
// With instrument_lane the page has a lane of the instrument model's events.
std::unique_ptr<TraceOutput> HtmlOutput(const TraceOverview& overview, std::FILE* out, const std::string& title,
                                        bool instrument_lane = false);

// The instrument model's events in a box log (talvo-box -v, --log), on the
// time line of the capture's sections (trace_instrument.cpp), in the order
// of their times; *unplaced counts those that fall in no section (before
// the capture, between two processes, after its end) or come before the
// log's clock line.  False with why when the log
// cannot be read or has a clock line it cannot read.
bool ReadBoxLog(const std::string& path, const TraceOverview& overview, std::vector<TraceEvent>* out,
                long long* unplaced, std::string* why);
// inner with the events put among the timeline's: into the calls they fall
// in, the others outside the calls.  No events: inner itself.
std::unique_ptr<TraceOutput> WithInstrumentLane(std::unique_ptr<TraceOutput> inner, std::vector<TraceEvent> events);

// The calls the page draws at most, and the reply times per export its
// histograms are drawn from at most.
constexpr long long kHtmlMaxCalls = 10000;
constexpr size_t kHtmlMaxReplyTimes = 20000;

// Text written out while a stream is built, kept in a temporary file (in
// memory when none can be made), for the parts of the JSON document that
// follow the calls.
class Spool {
 public:
  Spool();
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  void Add(const std::string& s);
  bool Empty() const { return empty_; }
  // Hands everything to put, a block at a time.
  void CopyTo(const std::function<void(const std::string&)>& put);

 private:
  std::FILE* f_ = nullptr;
  std::string mem_;
  size_t size_ = 0;  // the bytes in the file
  bool empty_ = true;
};

}  // namespace talvo_tool
