// `talvo trace`: a capture (capture_read.h) as a timeline.  The traffic of
// the capture is handed to the log decoder (decode.h) as a hexadecimal log,
// so that frames and replies read exactly as in `talvo log decode`; each
// item then gets its times back from the records its bytes came from.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "capture_read.h"
#include "decode.h"
#include "json.h"

namespace talvo_tool {

struct TraceEvent {
  // frame, reply, stray, unparsed, time-out, line, rate, open, close,
  // failure, sleep
  std::string kind;
  uint64_t t = 0, end = 0;  // on the trace's time line (microseconds)
  std::string text;         // one line: the decoded form, or what happened
  std::vector<unsigned char> bytes;
  long long reply_us = -1;      // replies: from the end of the frame's write to the last byte read
  long long first_us = -1;      // replies: to the first byte
  long long gap_us = -1;        // replies: the longest gap between two of its bytes
  bool bad = false;             // a failure, a wrong checksum, a reply the library rejects, a time-out
  bool retransmission = false;  // frames: the same frame again after one without a complete reply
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

struct Trace {
  std::vector<Json> processes;  // the start record of each capture in the file
  std::vector<std::string> process_lines;  // and each as a line of text
  std::vector<TraceCall> calls;
  std::vector<TraceEvent> outside;  // events outside any export call
  std::vector<TraceWait> waits;
  uint64_t end = 0;
};

// Builds the timeline; sections (processes) follow one another on it.
Trace BuildTrace(const std::vector<capture_read::Record>& records, const DecodeFormat& f);

struct TraceSummaryRow {
  std::string name;
  int calls = 0;
  std::map<int, int> failures;  // code -> count
  std::vector<long long> reply_us;
  long long bytes_out = 0, bytes_in = 0;
  long long Median() const;
  long long Worst() const;
};
std::vector<TraceSummaryRow> Summarize(const Trace& trace);

Json TraceJson(const Trace& trace);
std::string TraceText(const Trace& trace);
// The whole page (trace_html.cpp).
std::string TraceHtml(const Trace& trace, const std::string& title);

}  // namespace talvo_tool
